#include "platform/win32/claim_rights.h"

#include <algorithm>

#include "platform/claim_policy.h"

namespace platform::win32 {

namespace {

// The rights of an access mask that open a file's data, and so let its holder lock it: reading,
// writing and appending, and the generic rights that hold them.
constexpr unsigned long data_rights = 0x1 | 0x2 | 0x4 | 0x10000000 | 0x40000000 | 0x80000000;
// On a folder: adding a file (the same bit as writing data), or the generic rights holding it.
constexpr unsigned long add_file_rights = 0x2 | 0x10000000 | 0x40000000;

std::vector<std::string> trusted(const object_rights& folder, const std::string& runner) {
  std::vector<std::string> who{system_sid, administrators_sid, runner};
  if (!folder.owner.empty()) who.push_back(folder.owner);
  return who;
}

bool among(const std::vector<std::string>& who, const std::string& sid) {
  return std::find(who.begin(), who.end(), sid) != who.end();
}

// Those the folder's own list lets create files, besides the trusted, each once.
std::vector<std::string> creators(const object_rights& folder, const std::vector<std::string>& t) {
  std::vector<std::string> who;
  for (const access_grant& g : folder.grants)
    if (g.here && (g.mask & add_file_rights) != 0 && !among(t, g.sid) && !among(who, g.sid))
      who.push_back(g.sid);
  return who;
}

}  // namespace

rights_verdict judge_claim_file_rights(const object_rights& file, const object_rights& folder,
                                       const std::string& runner, bool admin) {
  const std::vector<std::string> t = trusted(folder, runner);
  const std::string name = claim_file_name;
  const bool mends_folder = admin || runner == folder.owner || runner == system_sid;
  const rights_fix anew = mends_folder ? rights_fix::make_anew : rights_fix::none;
  if (!among(t, file.owner))
    return {name + " belongs to " + file.owner +
                ", not to this runner's account, the folder's owner or the administrators",
            anew};
  const rights_fix fix = runner == file.owner ? rights_fix::set_list : anew;
  if (!file.has_list) return {name + " has no access list: anyone may lock it", fix};
  const std::vector<std::string> may = creators(folder, t);
  for (const access_grant& g : file.grants)
    if (g.here && (g.mask & data_rights) != 0 && !among(t, g.sid) && !among(may, g.sid))
      return {name + " lets " + g.sid + " lock it, who may not create files in the folder", fix};
  return {};
}

std::string claim_file_access_list(const object_rights& folder, const std::string& runner) {
  const std::vector<std::string> t = trusted(folder, runner);
  std::string list = "D:P";
  std::vector<std::string> listed;
  for (const std::string& sid : t) {
    if (among(listed, sid)) continue;
    listed.push_back(sid);
    list += "(A;;FA;;;" + sid + ")";
  }
  for (const std::string& sid : creators(folder, t)) list += "(A;;FRFW;;;" + sid + ")";
  return list;
}

}  // namespace platform::win32

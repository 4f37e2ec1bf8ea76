// Who may use the folder's lock file on Windows: the rule on the owner and the access list, by
// tables of descriptors (accounts as SIDs), and the list a runner gives the lock file it makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/claim_rights.h"

namespace {

using platform::win32::access_grant;
using platform::win32::judge_claim_file_rights;
using platform::win32::object_rights;
using platform::win32::rights_fix;

// The three account SIDs differ only in their last number, so a verdict that treats them
// differently must compare the whole SID. The number also shows in the expected refusals: 1003
// there is the stranger.
const std::string runner = "S-1-5-21-7-7-7-1001";
const std::string folder_owner = "S-1-5-21-7-7-7-1002";
const std::string stranger = "S-1-5-21-7-7-7-1003";
// Well-known SIDs, the same on every Windows machine, so the tables need no account lookup.
const std::string everyone = "S-1-1-0";
const std::string users = "S-1-5-32-545";
const std::string authenticated = "S-1-5-11";
// Taken from the header the rule itself uses, while the expected lists below spell both SIDs out,
// so a changed constant shows up there.
const std::string system_account = platform::win32::system_sid;
const std::string administrators = platform::win32::administrators_sid;
// The rows turn on the low data bits of these masks: 0x1 reads a file's data, 0x2 writes it or, on
// a folder, adds a file. So `modify` (0x1301bf) has 0x2 and `read_only` (0x1200a9) has 0x1 without
// it.
constexpr unsigned long full = 0x1f01ff;        // FA
constexpr unsigned long read_write = 0x12019f;  // FRFW
constexpr unsigned long read_only = 0x1200a9;   // FRFX
constexpr unsigned long modify = 0x1301bf;      // M, on a folder: adds files
// Holds none of the data bits 0x1, 0x2 and 0x4. Windows locks a byte range only through a handle
// opened for reading or writing data, so this grant cannot lead to a lock.
constexpr unsigned long attributes_only = 0x120080;

// The owner is always `folder_owner`, never the runner, so a row can tell trust in the folder's
// owner from trust in the runner. The `true` says that an access list is present; a grant's own
// last flag is false where the entry is inherit-only.
object_rights folder_where(std::vector<access_grant> grants) {
  return {folder_owner, true, std::move(grants)};
}
// A folder its owner, SYSTEM and the administrators may change and everyone may read.
const object_rights readable_folder = folder_where({{system_account, full, true},
                                                    {administrators, full, true},
                                                    {folder_owner, full, true},
                                                    {everyone, read_only, true}});

// One call of the rule and its expected verdict. The runner's SID is not a column, as it is the
// same for every row.
struct rights_row {
  const char* name;
  object_rights file;
  object_rights folder;
  bool admin;
  bool sound;
  // In the refused rows this is `set_list` where the runner owns the file, `make_anew` where an
  // administrator's runner finds another's file, and `none` where the runner can only pass it
  // over.
  rights_fix fix;
  const char* said;  // a part of the refusal
};

TEST(win32_claim_rights, the_owner_and_the_access_list_decide_who_may_use_the_lock_file) {
  const std::vector<access_grant> runners_alone = {{system_account, full, true},
                                                   {runner, full, true}};
  // Neighbouring rows often differ in one fact, which is then what decides. Everyone's `read_only`
  // on the file is refused under `readable_folder`, yet even `read_write` passes once the folder
  // grants everyone `modify`: who may add files may also lock.
  const rights_row rows[] = {
      {"made by this runner, for itself and SYSTEM",
       {runner, true, runners_alone},
       readable_folder,
       false,
       true,
       rights_fix::none,
       ""},
      {"made by the folder's owner's runner",
       {folder_owner, true, {{folder_owner, full, true}}},
       readable_folder,
       false,
       true,
       rights_fix::none,
       ""},
      {"made by an administrator's runner",
       {administrators, true, {{administrators, full, true}}},
       readable_folder,
       false,
       true,
       rights_fix::none,
       ""},
      {"made by SYSTEM's runner",
       {system_account, true, {{system_account, full, true}}},
       readable_folder,
       false,
       true,
       rights_fix::none,
       ""},
      {"made by another account: passed over",
       {stranger, true, {{stranger, full, true}}},
       readable_folder,
       false,
       false,
       rights_fix::none,
       "belongs to S-1-5-21-7-7-7-1003, not to this runner's account"},
      {"made by another account, found by an administrator's runner: made anew",
       {stranger, true, {{stranger, full, true}}},
       readable_folder,
       true,
       false,
       rights_fix::make_anew,
       "belongs to S-1-5-21-7-7-7-1003"},
      {"no access list: its owner's runner gives it one",
       {runner, false, {}},
       readable_folder,
       false,
       false,
       rights_fix::set_list,
       "has no access list"},
      {"readable by everyone, where everyone may only read the folder",
       {runner, true, {{runner, full, true}, {everyone, read_only, true}}},
       readable_folder,
       false,
       false,
       rights_fix::set_list,
       "lets S-1-1-0 lock it"},
      {"readable by everyone, where everyone may add files to the folder",
       {runner, true, {{runner, full, true}, {everyone, read_write, true}}},
       folder_where({{everyone, modify, true}}),
       false,
       true,
       rights_fix::none,
       ""},
      {"a list the folder's owner gave, granting a reader: the runner, not its owner, passes over",
       {folder_owner, true, {{folder_owner, full, true}, {users, read_only, true}}},
       readable_folder,
       false,
       false,
       rights_fix::none,
       "lets S-1-5-32-545 lock it"},
      {"the same found by an administrator's runner: made anew",
       {folder_owner, true, {{folder_owner, full, true}, {users, read_only, true}}},
       readable_folder,
       true,
       false,
       rights_fix::make_anew,
       "lets S-1-5-32-545"},
      {"the folder lets the users add files only to what is made in it (inherit-only)",
       {runner, true, {{runner, full, true}, {users, read_write, true}}},
       folder_where({{users, modify, false}}),
       false,
       false,
       rights_fix::set_list,
       "lets S-1-5-32-545 lock it"},
      {"a group is not opened up: the folder names authenticated users, the list the users",
       {runner, true, {{runner, full, true}, {users, read_write, true}}},
       folder_where({{authenticated, modify, true}}),
       false,
       false,
       rights_fix::set_list,
       "lets S-1-5-32-545"},
      {"an entry only for what is made in it, and one for attributes alone, grant no lock",
       {runner,
        true,
        {{runner, full, true}, {everyone, full, false}, {everyone, attributes_only, true}}},
       readable_folder,
       false,
       true,
       rights_fix::none,
       ""},
      {"an allowing entry of a kind the rule does not read",
       {runner, true, {{runner, full, true}, {"an access entry of type 9", 0xffffffffUL, true}}},
       readable_folder,
       false,
       false,
       rights_fix::set_list,
       "lets an access entry of type 9"},
  };
  for (const rights_row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::win32::rights_verdict v =
        judge_claim_file_rights(row.file, row.folder, runner, row.admin);
    // Checks both directions: a sound row must give no refusal, and an unsound one must give some
    // text.
    EXPECT_EQ(v.refusal.empty(), row.sound) << v.refusal;
    EXPECT_EQ(v.fix, row.fix);
    // An empty `said` is found in any string, so for sound rows this passes by itself and the
    // emptiness check above does the work.
    EXPECT_NE(v.refusal.find(row.said), std::string::npos) << v.refusal;
  }
}

// The list a runner gives the lock file it makes: full access for the trusted, each once,
// reading and writing for those the folder lets add files, and nothing inherited; the rule
// finds it sound.
TEST(win32_claim_rights, a_lock_file_made_gets_a_list_of_its_own_that_the_rule_finds_sound) {
  // Each grant tests one choice: SYSTEM and the owner are trusted anyway and must not appear
  // twice, the users' `modify` earns FRFW, the inherit-only grant earns nothing, and neither does
  // everyone's `read_only`, which lacks 0x2.
  const object_rights folder = folder_where({{system_account, full, true},
                                             {folder_owner, full, true},
                                             {users, modify, true},
                                             {authenticated, modify, false},
                                             {everyone, read_only, true}});
  // Compared as a whole string, so the order of entries counts too. The administrators get FA
  // although this folder does not name them, and the P after D: is what blocks inherited entries.
  EXPECT_EQ(platform::win32::claim_file_access_list(folder, runner),
            "D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;FA;;;" + runner + ")(A;;FA;;;" +
                folder_owner + ")(A;;FRFW;;;S-1-5-32-545)");
  // Here the runner is the folder's owner, so two of the trusted are one account and must give one
  // entry, not two.
  const object_rights own = folder_where({{folder_owner, full, true}});
  EXPECT_EQ(platform::win32::claim_file_access_list(own, folder_owner),
            "D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;FA;;;" + folder_owner + ")");
  // The list expected above, written by hand as a descriptor: FA becomes `full` and FRFW
  // `read_write`. Keep the two in step when the list changes.
  const object_rights made{runner,
                           true,
                           {{system_account, full, true},
                            {administrators, full, true},
                            {runner, full, true},
                            {folder_owner, full, true},
                            {users, read_write, true}}};
  // The users' `read_write` passes only because `folder` grants them `modify` directly; with an
  // inherit-only grant the table above expects a refusal.
  EXPECT_EQ(judge_claim_file_rights(made, folder, runner, false).refusal, "");
}

}  // namespace

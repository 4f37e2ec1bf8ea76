// A keyboard that plays back a script of getch codes, for driving the console and the field
// editor without a terminal. An extended key is written as its two codes: key_extended, then
// the scan code.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/keys.h"

namespace fakes {

// Short names for the scan codes of platform/keys.h, as the scripts write them.
class scripted_keys : public platform::key_source {
 public:
  scripted_keys() = default;
  scripted_keys(std::initializer_list<int> codes) : codes_(codes) {}

  // Appends ordinary keys, one per byte.
  scripted_keys& type(std::string_view text) {
    for (char c : text) codes_.push_back(static_cast<unsigned char>(c));
    return *this;
  }
  scripted_keys& key(int code) {
    codes_.push_back(code);
    return *this;
  }
  scripted_keys& extended(int scan_code) {
    codes_.push_back(platform::key_extended);
    codes_.push_back(scan_code);
    return *this;
  }

  // Past the end of the script every read gives ESC, so a loop waiting for keys ends; ran_out()
  // tells a test that this happened.
  int getch() override {
    if (next_ >= codes_.size()) {
      ran_out_ = true;
      return platform::key_esc;
    }
    return codes_[next_++];
  }

  bool ran_out() const { return ran_out_; }
  std::size_t consumed() const { return next_; }
  std::size_t remaining() const {
    return codes_.size() - (next_ < codes_.size() ? next_ : codes_.size());
  }

 private:
  std::vector<int> codes_;
  std::size_t next_ = 0;
  bool ran_out_ = false;
};

}  // namespace fakes

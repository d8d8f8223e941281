// What happens to a half-made file when the program is ended from outside.
#pragma once

#include <string>

namespace tavrel {

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT first remove `path`, then end the program
// as they would have. One guard at a time.
class RemoveOnTermination {
 public:
  explicit RemoveOnTermination(const std::string& path);
  ~RemoveOnTermination();
  RemoveOnTermination(const RemoveOnTermination&) = delete;
  RemoveOnTermination& operator=(const RemoveOnTermination&) = delete;
};

}  // namespace tavrel

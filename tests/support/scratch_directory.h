// A fresh temporary folder for a test's files, removed with the files written
// through it when the object goes away.
#pragma once

#include <string>
#include <vector>

namespace zerith::testing {

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }

  // Writes `bytes` unchanged to the file `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& bytes);

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace zerith::testing

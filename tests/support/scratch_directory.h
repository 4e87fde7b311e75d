// A fresh temporary folder for a test's files (makeTempDirectory: removed when
// the test process ends), with a helper that writes a file into it.
#pragma once

#include <string>

namespace zerith::testing {

class ScratchDirectory {
 public:
  ScratchDirectory();

  const std::string& path() const { return path_; }

  // Writes `bytes` unchanged to the file `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

}  // namespace zerith::testing

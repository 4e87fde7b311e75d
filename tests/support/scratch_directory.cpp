#include "support/scratch_directory.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/test_certificates.h"

namespace zerith::testing {

ScratchDirectory::ScratchDirectory() : path_(makeTempDirectory()) {}

ScratchDirectory::~ScratchDirectory() {
  for (const std::string& file : files_) unlink(file.c_str());
  rmdir(path_.c_str());
}

std::string ScratchDirectory::write(const std::string& name, const std::string& bytes) {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file);
  files_.push_back(file);
  return file;
}

}  // namespace zerith::testing

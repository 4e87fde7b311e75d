/*
 * Creates a temporary folder and writes test files into it byte for byte.
 */
#include "support/scratch_directory.h"

#include <fstream>
#include <stdexcept>

#include "support/test_certificates.h"

namespace zerith::testing {

ScratchDirectory::ScratchDirectory() : path_(makeTempDirectory()) {}

std::string ScratchDirectory::write(const std::string& name, const std::string& bytes) const {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // Tested after close(), so a failed open, write or final flush is caught here.
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

}  // namespace zerith::testing

// Feeds arbitrary 524-byte headers to the header reader: it must never read outside the header, never produce
// more than 256 code units, and a name it reads must survive a round trip through the header builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transfer/transfer_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  borvel::TransferHeader header{};
  std::memcpy(header.data(), data, size < header.size() ? size : header.size());
  const borvel::HeaderContents read = borvel::ReadTransferHeader(header.data());
  if (read.name_code_units < 0 || read.name_code_units > 256) std::abort();
  if (read.name_code_units != borvel::Utf16Length(read.name) && read.name_well_formed) std::abort();
  (void)borvel::SizeText(read.size);
  if (read.name_well_formed && read.name_code_units <= 255) {
    const borvel::TransferHeader rebuilt = borvel::BuildTransferHeader(read.name, read.size);
    const borvel::HeaderContents again = borvel::ReadTransferHeader(rebuilt.data());
    if (again.name != read.name || again.size != read.size) std::abort();
  }
  return 0;
}

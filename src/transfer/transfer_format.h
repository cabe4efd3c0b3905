#pragma once
// The bytes of the transfer conversation: the 524-byte header, the 4-byte replies, the piece size; the state
// numbers and row colours that both progress lists share; and the size text of their "Size" and "Progress".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include "platform/list_rows.h"

namespace borvel {

inline constexpr int32_t kTransferHeaderSize = 524;
inline constexpr int32_t kHeaderNameAreaSize = 512;
inline constexpr int32_t kChunkSize = 1024000;
inline constexpr int32_t kTransferReplySize = 4;
inline constexpr int32_t kTransferPort = 50002;
inline constexpr int32_t kTransferTimeoutSeconds = 600;

enum TransferReply : int32_t { ReplyExists = 0, ReplyReady = 1, ReplyStored = 2 };

enum class TransferState : int32_t {
  HeaderSent = 0,
  Sending = 1,
  AwaitingHeader = 3,
  Receiving = 4,
  Done = 5,
  Failed = 6,
};

using TransferHeader = std::array<uint8_t, kTransferHeaderSize>;

// name: UTF-8 file name without folder; at most 256 UTF-16 code units are written (callers refuse longer
// names).
TransferHeader BuildTransferHeader(const std::string& name, int64_t size);
struct HeaderContents {
  std::string name;  // UTF-8; unpaired surrogates come out as U+FFFD (see `name_well_formed`)
  int64_t size = 0;
  bool name_well_formed = true;  // false when the UTF-16 name held an unpaired surrogate
  int32_t name_code_units = 0;
};
HeaderContents ReadTransferHeader(const uint8_t* header);  // exactly kTransferHeaderSize bytes

std::array<uint8_t, kTransferReplySize> EncodeTransferReply(int32_t reply);
int32_t DecodeTransferReply(const uint8_t* four_bytes);

// Number of UTF-16 code units of a UTF-8 text (the name length rule works in code units).
int32_t Utf16Length(const std::string& utf8);

// The name's code units exactly as ReadTransferHeader reads them (for checks made on code units).
std::u16string ReadHeaderNameUnits(const uint8_t* header);
// Conversions between the program's UTF-8 and the wire's UTF-16. Malformed UTF-8 becomes U+FFFD; an unpaired
// surrogate becomes U+FFFD and clears *well_formed (when given).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view units, bool* well_formed = nullptr);

std::string SizeText(int64_t count);

inline constexpr Rgb kDoneBackground{0, 255, 0};
inline constexpr Rgb kFailedBackground{255, 0, 0};
inline constexpr Rgb kFailedText{255, 255, 255};
bool MarkRowDone(ListRows* list, int32_t row);
bool MarkRowFailed(ListRows* list, int32_t row);

}  // namespace borvel

#pragma once
// The last step of a graceful close. After the sending direction has been shut, the connection is kept open in
// the background, reading and dropping whatever the peer still sends, until the peer closes too (or a time
// limit passes). Closing at once instead would answer the peer's late bytes with a reset, and a reset makes the
// peer's system throw away data that it has received but not yet read: the end of a file, for instance.
#include <chrono>

namespace borvel {

// Takes over `fd`, whose sending direction is already shut; closes it once the peer has closed, or after
// `limit`. Never waits. At process exit, a connection whose peer is still sending or has not yet acknowledged
// everything gets up to ten seconds more; quiet ones are closed at once.
void CloseWhenPeerHasClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace borvel

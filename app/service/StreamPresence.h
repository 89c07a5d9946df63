#pragma once

// The stream's presence: the reporter runs while a stream's window is open. Stopping never holds up
// the end of the stream: the reporter is told to stop and is joined on the global pool, which the
// program waits for at exit. Stream (GUI) thread.
namespace StreamPresence {

// Starts the reporter when `enabled` (the rich-presence preference) and none runs.
void start(bool enabled);
// Asks the running reporter to stop and joins it in the background.
void stop();

} // namespace StreamPresence

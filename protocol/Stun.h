// The STUN binding exchange's message forms (RFC 5389). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kStunHeaderLength = 20;
constexpr size_t kStunTransactionIdLength = 12;
constexpr uint32_t kStunMagicCookie = 0x2112A442;
// Replies longer than this are not read.
constexpr size_t kStunMaxReplyLength = 1024;

// The 20-byte binding request with the given transaction id.
void buildStunBindingRequest(const uint8_t transactionId[kStunTransactionIdLength],
                             uint8_t request[kStunHeaderLength]);

// Checks a binding reply against our transaction id and takes its XOR-MAPPED-ADDRESS. 0 with *address
// (IPv4, network byte order), or a STUN_ERROR_* (-1 for a truncated message), after one log line.
int parseStunBindingResponse(const uint8_t* data, size_t length,
                             const uint8_t transactionId[kStunTransactionIdLength], uint32_t* address);

#pragma once
// A 16-byte machine identifier that stays the same across runs without being stored: the
// first 16 bytes of the SHA-1 of a 296-byte record of machine facts (host name, primary
// MAC address, processor description, memory, capacity of the current folder's volume).
// Little-endian integers; the record is zero-filled first.
//
// The statistics announce does not use it (its peer id comes from the install
// identifier); it is kept for the callers that identify a machine.
#include <cstddef>
#include <cstdint>

namespace MachineId {

inline constexpr size_t kRecordSize = 296;

// Always true; computed afresh on every call.
bool Get(uint8_t id[16]);
void Compute(uint8_t id[16]);
// The record itself (tests and Compute).
void BuildRecord(uint8_t record[kRecordSize]);

// The system's host name, "<unknown>" when it cannot be read.
void GetHostName(char name[256]);
// The default-route interface's address (/proc/net/route, /sys/class/net/<name>/address),
// else the ethers entry of "localhost", else six rand() bytes.
void GetPrimaryMac(uint8_t mac[6]);
// Total bytes of the volume that holds realpath("."), the path cut at its last "/" while
// it does not exist; 0 when it cannot be determined.
uint64_t GetBootVolumeInfo();

} // namespace MachineId

// Sends one SCSI pass-through request to the exported request entry, laid
// out as the driver lays it out, and reads the answer back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulation/sense_data.h"
#include "platform/driver_buffer.h"

namespace tessera::emulation::testing {

struct ScsiRequest {
  std::string uid = "TESSERA_UID_0";
  std::uint8_t path_id = 0;
  std::uint8_t target_id = 0;
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> cdb;
  std::uint32_t data_in_length = 0;    // DataTransferLength for data-in
  std::vector<std::uint8_t> data_out;  // data-out bytes (DataTransferLength)
  std::uint8_t sense_length = kFixedSenseSize + 14;
};

struct ScsiAnswer {
  std::uint32_t status = 0;  // DriverBuffer Status
  std::uint32_t returned_length = 0;
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;  // the sense area
  std::vector<std::uint8_t> data;   // the data area, DataTransferLength bytes

  std::uint8_t key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0; }
  std::uint8_t asc() const { return sense.size() > 12 ? sense[12] : 0; }
  std::uint8_t ascq() const { return sense.size() > 13 ? sense[13] : 0; }
};

// A request for the virtual library at `target_id` of the adapter.
ScsiRequest Request(std::vector<std::uint8_t> cdb, std::uint32_t data_in_length = 0,
                    std::uint8_t target_id = 0);

// A zeroed record holding `request` as the driver daemon builds it; its
// InBufferLength is the block and the data after it.
std::unique_ptr<DriverBuffer> MakePassThroughBuffer(const ScsiRequest& request);

// The answer in a record after the entry ran.
ScsiAnswer ReadAnswer(const DriverBuffer& buffer);

// MakePassThroughBuffer, CHGEMUConvertDriverBufferToIOCTL, ReadAnswer.
ScsiAnswer Send(const ScsiRequest& request);

// CDBs.
std::vector<std::uint8_t> MoveMediumCdb(std::uint16_t transport, std::uint16_t source,
                                        std::uint16_t destination);
std::vector<std::uint8_t> ReadElementStatusCdb(std::uint8_t type, std::uint16_t start,
                                               std::uint16_t count, std::uint32_t allocation,
                                               bool voltag = true);
std::vector<std::uint8_t> ModeSenseCdb(std::uint8_t page, std::uint8_t allocation,
                                       bool dbd = false);

// Big-endian fields of answers.
std::uint16_t Be16(const std::vector<std::uint8_t>& bytes, std::size_t at);
std::uint32_t Be24(const std::vector<std::uint8_t>& bytes, std::size_t at);

}  // namespace tessera::emulation::testing

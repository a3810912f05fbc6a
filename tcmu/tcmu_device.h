// One TCMU device as the kernel offers it: a UIO device "/dev/uioN" whose
// name in sysfs is "tcm-user/HBA/NAME/SUBTYPE/CONFIG", and whose map 0 holds
// the mailbox and command ring (tcmu_ring.h).
//
// The sysfs and /dev roots can be moved for tests (TESSERA_SYSFS_ROOT,
// TESSERA_DEV_ROOT), as the raw SCSI library's are.
//
// Thread safety: a TcmuDevice is used by one thread; FindTcmuDevices may be
// called from any.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tcmu/tcmu_ring.h"

namespace tessera::tcmu {

struct TcmuDeviceInfo {
  std::string uio;      // "uio0"
  std::string hba;      // "1"
  std::string name;     // the backstore's name in configfs
  std::string subtype;  // "tessera" for ours
  std::string config;   // what follows the subtype: the virtual changer's name
};

// The TCMU devices of the machine, by their UIO devices.
std::vector<TcmuDeviceInfo> FindTcmuDevices();

class TcmuDevice {
 public:
  TcmuDevice() = default;
  ~TcmuDevice();
  TcmuDevice(const TcmuDevice&) = delete;
  TcmuDevice& operator=(const TcmuDevice&) = delete;

  // Opens and maps the UIO device. An errno value on failure (0 on success).
  int Open(const TcmuDeviceInfo& info);

  // Waits up to `wait` for the kernel's wake-up, then answers everything
  // pending and wakes the kernel when something was answered. -1 when the
  // device is gone (removed from the target), else the number answered.
  int Serve(const TcmuRing::Handler& handler, std::chrono::milliseconds wait);

  // Answers, without running them, the commands a handler that is gone
  // left in the ring (TcmuRing::AnswerLeftOver), and wakes the kernel. The
  // number answered, or -1 when the device is gone.
  int AnswerLeftOver();

  // The mailbox's fields in one line, for traces.
  std::string DescribeMailbox() const;

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessera::tcmu

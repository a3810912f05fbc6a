// The virtual changers' device nodes under the machine root's dev/ folder,
// kept up to date while the tape engine serves (format: see
// sg_bridge/device_node.h). Every refresh reads each virtual adapter's
// inquiry data from its host side (run/scsi/ScsiN), which the emulation
// answers from memory, so a reload's new, changed and removed changers show
// at the next refresh. A changer's serial-number name comes from INQUIRY's
// unit serial number page, asked once per changer on a thread of its own,
// with the host's usual time-out: a changer that is slow to answer holds up
// nothing, and its names come when its answer does. Names and nodes are
// written by rename over the old (never removed and made again); a changer
// that is gone loses its node and names; Stop removes all of them. Names
// and nodes that were not made here are never touched.
//
// Thread safety: Start, Stop and Wake from one thread; the refresh runs on
// a thread of its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sg_bridge/device_node.h"

#include "platform/thread_annotations.h"
#include "port_driver/mutex.h"

namespace tapeengine {

class DevLinks {
 public:
  DevLinks() = default;
  ~DevLinks() { Stop(); }
  DevLinks(const DevLinks&) = delete;
  DevLinks& operator=(const DevLinks&) = delete;

  // Makes the nodes now, then refreshes them every two seconds (scaled by
  // TESSERA_TIME_SCALE).
  void Start();
  // Ends the refresh and removes the nodes and names. Safe to call twice.
  void Stop();
  // A refresh now (after a reload), rather than at the next tick.
  void Wake();

  // One refresh; what Start does at first. Public for tests.
  void Refresh();

 private:
  void Run();
  // The medium changers in a port's inquiry data; their keys (port, address,
  // inquiry bytes) go to *live_keys.
  std::vector<tessera::sg_bridge::DeviceNode> ChangersOf(unsigned port,
                                                         std::set<std::string>* live_keys);
  // The serial number of the changer with `key`, when it is known; else its
  // question goes out (once) and the answer is taken at a later refresh.
  std::string SerialOf(unsigned port, const std::string& key, unsigned bus, unsigned target,
                       unsigned lun);

  std::filesystem::path dev_;
  std::thread thread_;
  tessera::vhbadrv::Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
  // Serial numbers by port, address and inquiry bytes, and the questions
  // out; only the refresh thread (or the starting thread before it runs)
  // uses them.
  std::map<std::string, std::string> serials_;
  std::map<std::string, std::future<std::string>> asking_;  // futures of detached threads
};

}  // namespace tapeengine

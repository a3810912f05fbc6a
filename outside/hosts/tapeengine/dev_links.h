// The virtual changers' device nodes under the machine root's dev/ folder,
// kept up to date while the tape engine serves (format: see
// sg_bridge/device_node.h). Every refresh looks at each virtual adapter's
// host side (run/scsi/ScsiN): its inquiry data names the changers (asked
// again only when the host side's socket is made anew), and INQUIRY's unit
// serial number page (asked once per changer) gives the serial-number name;
// names and nodes removed by someone else come back at the next refresh. A changer that is gone
// loses its node and names; Stop removes all of them. Names and nodes that were not made here are
// never touched.
//
// Thread safety: Start and Stop from one thread; the refresh runs on a
// thread of its own.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sg_bridge/device_node.h"

#include "outside/vhbadrv/mutex.h"
#include "platform/thread_annotations.h"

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

  // One refresh; what Start does at first. Public for tests.
  void Refresh();

 private:
  // What a port's host side last said, and which socket said it.
  struct PortSnapshot {
    ino_t ino = 0;
    std::time_t ctime_sec = 0;
    long ctime_nsec = 0;
    std::vector<tessera::sg_bridge::DeviceNode> changers;
    std::set<std::string> keys;
    bool complete = false;  // every changer with its serial number
  };

  void Run();
  // The medium changers in a port's inquiry data; their keys (port, address,
  // inquiry bytes) go to *live_keys.
  std::vector<tessera::sg_bridge::DeviceNode> ChangersOf(unsigned port,
                                                         std::set<std::string>* live_keys);
  std::string SerialOf(unsigned port, const std::string& key, unsigned bus, unsigned target,
                       unsigned lun);

  std::filesystem::path dev_;
  std::thread thread_;
  tessera::vhbadrv::Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Serial numbers by port, address and inquiry bytes; only the refresh
  // thread (or the starting thread before it runs) uses it.
  std::map<std::string, std::string> serials_;
  std::map<unsigned, PortSnapshot> ports_;  // the refresh's own, as serials_
};

}  // namespace tapeengine

#include "hosts/tapeengine/dev_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_replace.h"
#include "platform/machine.h"
#include "platform/ntddscsi.h"
#include "port_driver/host_client.h"
#include "sg_bridge/device_node.h"

namespace tapeengine {
namespace {

namespace fs = std::filesystem;
using tessera::sg_bridge::DeviceNode;

constexpr tessera::DWORD kRefreshMs = 2000;
constexpr std::uint8_t kMediumChanger = 8;

std::string Trimmed(const std::uint8_t* bytes, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = ' ';
  }
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The ports whose host side is there: run/scsi/ScsiN.
std::vector<unsigned> HostPorts() {
  std::vector<unsigned> ports;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tessera::platform::RunDir() / "scsi", ec)) {
    const std::string name = entry.path().filename().string();
    unsigned port = 0;
    if (name.rfind("Scsi", 0) != 0) continue;
    auto [end, err] = std::from_chars(name.data() + 4, name.data() + name.size(), port);
    if (err == std::errc() && end == name.data() + name.size() && port <= 9999) {
      ports.push_back(port);
    }
  }
  return ports;
}

// Writes `text` to `path` unless it holds it already; atomic for readers.
void WriteIfChanged(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream old;
  old << in.rdbuf();
  if (in && old.str() == text) return;
  // Hosts read the nodes as they read /dev: the socket a node names is
  // what admits them or not.
  tessera::platform::ReplaceFileContents(path, text, 0644);
}

// dev/ and its nodes folder are open to every host to pass and read, as
// /dev is; the setgid bit of a shared machine stays.
void OpenToHosts(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777 & ~S_ISGID) != 0755) {
    ::chmod(dir.c_str(), (st.st_mode & S_ISGID) | 0755);
  }
}

// Points `link` at `target` unless it does already; atomic for readers.
void LinkIfChanged(const fs::path& link, const std::string& target) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target) return;
  if (fs::exists(fs::symlink_status(link, ec)) && !fs::is_symlink(fs::symlink_status(link, ec))) {
    return;  // someone else's file: left alone
  }
  const fs::path temporary = link.string() + ".new";
  fs::remove(temporary, ec);
  fs::create_symlink(target, temporary, ec);
  if (!ec) fs::rename(temporary, link, ec);
}

// Whether `link` is one of ours: a symlink into the nodes folder.
bool OurLink(const fs::path& link) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return false;
  const std::string target = fs::read_symlink(link, ec).string();
  return !ec && target.rfind(std::string(tessera::sg_bridge::kNodesFolder) + "/", 0) == 0;
}

}  // namespace

void DevLinks::Start() {
  dev_ = tessera::platform::MachineRoot() / tessera::sg_bridge::kDevFolder;
  Refresh();
  // The serial numbers' questions went out: at the start their answers come
  // at once, so the first names are all there when the engine says it
  // serves (a changer that does not answer within a moment gets its serial
  // name later).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& [key, answer] : asking_) answer.wait_until(until);
  Refresh();
  {
    tessera::vhbadrv::MutexLock lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void DevLinks::Stop() {
  if (!thread_.joinable()) return;
  {
    tessera::vhbadrv::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dev_, ec)) {
    if (OurLink(entry.path())) fs::remove(entry.path(), ec);
  }
  fs::remove_all(dev_ / tessera::sg_bridge::kNodesFolder, ec);
}

void DevLinks::Wake() {
  {
    tessera::vhbadrv::MutexLock lock(mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

void DevLinks::Run() {
  while (true) {
    {
      tessera::vhbadrv::MutexLock lock(mu_);
      if (!stopping_ && !woken_) wake_.wait_for(mu_, tessera::platform::ScaledWait(kRefreshMs));
      woken_ = false;
      if (stopping_) return;
    }
    Refresh();
  }
}

namespace {

// The unit serial number page of one changer, as any host asks it; empty
// when there is no answer.
std::string AskSerial(unsigned port, unsigned bus, unsigned target, unsigned lun) {
  tessera::scsi_host::HostAdapter adapter;
  if (adapter.Open(port) != 0) return "";
  tessera::scsi_host::ScsiCommand inquiry;
  inquiry.path_id = static_cast<std::uint8_t>(bus);
  inquiry.target_id = static_cast<std::uint8_t>(target);
  inquiry.lun = static_cast<std::uint8_t>(lun);
  inquiry.cdb = {0x12, 0x01, 0x80, 0x00, 0xff, 0x00};
  inquiry.direction = tessera::scsi_host::Direction::kIn;
  inquiry.timeout_seconds = 30;
  std::vector<std::uint8_t> page(255);
  tessera::scsi_host::ScsiResult result;
  if (adapter.PassThrough(inquiry, page, &result) != 0 || result.scsi_status != 0 ||
      result.transferred < 4 || page[1] != 0x80) {
    return "";
  }
  const std::size_t length = std::min<std::size_t>(page[3], result.transferred - 4);
  return Trimmed(page.data() + 4, length);
}

}  // namespace

std::string DevLinks::SerialOf(unsigned port, const std::string& key, unsigned bus, unsigned target,
                               unsigned lun) {
  if (auto known = serials_.find(key); known != serials_.end()) return known->second;
  auto asked = asking_.find(key);
  if (asked == asking_.end()) {
    // On a thread of its own, left to end by itself: a changer that takes
    // its time holds up neither the refresh nor the engine's stop.
    auto answer = std::make_shared<std::promise<std::string>>();
    asking_.emplace(key, answer->get_future());
    try {
      std::thread([answer, port, bus, target, lun] {
        answer->set_value(AskSerial(port, bus, target, lun));
      }).detach();
    } catch (const std::system_error&) {
      answer->set_value("");  // asked again at a later refresh
    }
    return "";
  }
  if (asked->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return "";
  const std::string serial = asked->second.get();
  asking_.erase(asked);
  // No answer: asked again at a later refresh.
  if (!serial.empty()) serials_[key] = serial;
  return serial;
}

std::vector<DeviceNode> DevLinks::ChangersOf(unsigned port, std::set<std::string>* live_keys) {
  std::vector<DeviceNode> found;
  tessera::scsi_host::HostAdapter adapter;
  std::vector<std::uint8_t> info;
  if (adapter.Open(port) != 0 || adapter.GetInquiryData(&info) != 0 ||
      info.size() < sizeof(tessera::ScsiAdapterBusInfo1)) {
    return found;
  }
  // The adapter's bus information; offsets are checked against its size.
  const unsigned buses = info[0];
  for (unsigned b = 0; b < buses; ++b) {
    const std::size_t bus_at = 4 + b * sizeof(tessera::ScsiBusData);
    if (bus_at + sizeof(tessera::ScsiBusData) > info.size()) break;
    tessera::ScsiBusData bus;
    std::memcpy(&bus, info.data() + bus_at, sizeof bus);
    std::uint32_t at = bus.InquiryDataOffset;
    for (unsigned n = 0; at != 0 && n < 256; ++n) {
      tessera::ScsiInquiryDataHeader head;
      if (std::uint64_t{at} + sizeof head > info.size()) break;
      std::memcpy(&head, info.data() + at, sizeof head);
      const std::uint8_t* inquiry = info.data() + at + sizeof head;
      if (std::uint64_t{at} + sizeof head + head.InquiryDataLength > info.size()) break;
      if (head.InquiryDataLength >= 32 && (inquiry[0] & 0x1f) == kMediumChanger) {
        DeviceNode node;
        node.port = port;
        node.bus = head.PathId;
        node.target = head.TargetId;
        node.lun = head.Lun;
        node.vendor = Trimmed(inquiry + 8, 8);
        node.product = Trimmed(inquiry + 16, 16);
        const std::string key = std::to_string(port) + ":" + std::to_string(head.PathId) + ":" +
                                std::to_string(head.TargetId) + ":" + std::to_string(head.Lun) +
                                ":" + Trimmed(inquiry, head.InquiryDataLength);
        live_keys->insert(key);
        node.serial = SerialOf(port, key, head.PathId, head.TargetId, head.Lun);
        found.push_back(std::move(node));
      }
      if (head.NextInquiryDataOffset <= at) break;  // only forward: no loops
      at = head.NextInquiryDataOffset;
    }
  }
  return found;
}

void DevLinks::Refresh() {
  std::error_code ec;
  const fs::path nodes = dev_ / tessera::sg_bridge::kNodesFolder;
  std::map<std::string, std::string> want_nodes;  // file name -> text
  std::map<std::string, std::string> want_links;  // name -> target
  std::set<std::string> live_keys;
  for (unsigned port : HostPorts()) {
    for (const DeviceNode& node : ChangersOf(port, &live_keys)) {
      const std::string file = tessera::sg_bridge::NodeFileName(node);
      const std::string target = std::string(tessera::sg_bridge::kNodesFolder) + "/" + file;
      want_nodes[file] = tessera::sg_bridge::FormatDeviceNode(node);
      want_links[tessera::sg_bridge::AddressLinkName(node)] = target;
      const std::string by_serial = tessera::sg_bridge::SerialLinkName(node.serial);
      if (!by_serial.empty()) want_links.emplace(by_serial, target);
    }
  }
  std::erase_if(serials_, [&](const auto& entry) { return !live_keys.contains(entry.first); });
  // A question for a changer that is gone is left to end by itself.
  for (auto it = asking_.begin(); it != asking_.end();) {
    if (!live_keys.contains(it->first) &&
        it->second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      it = asking_.erase(it);
    } else {
      ++it;
    }
  }

  fs::create_directories(nodes, ec);
  OpenToHosts(dev_);
  OpenToHosts(nodes);
  for (const auto& [file, text] : want_nodes) WriteIfChanged(nodes / file, text);
  for (const auto& [name, target] : want_links) LinkIfChanged(dev_ / name, target);
  for (const auto& entry : fs::directory_iterator(dev_, ec)) {
    const std::string name = entry.path().filename().string();
    if (OurLink(entry.path()) && !want_links.contains(name)) fs::remove(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(nodes, ec)) {
    if (!want_nodes.contains(entry.path().filename().string())) fs::remove(entry.path(), ec);
  }
}

}  // namespace tapeengine

#include "port_driver/port_store.h"

#include <string>

#include "platform/kernel_scsi_hosts.h"
#include "platform/registry.h"
#include "port_driver/remote_device_port.h"

namespace tessera::vhbadrv {

DWORD LoadPortObjects(std::vector<PortObject>* ports, unsigned* count_out) {
  ports->clear();
  *count_out = 0;
  reg::RegKey key;
  DWORD rc = reg::OpenKey(reg::RegKey::LocalMachine(), rdp::kParametersKey, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  DWORD count = 0;
  rc = reg::QueryDword(key, rdp::kNumberOfPortsValue, &count);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  if (count > 1024) count = 1024;
  *count_out = count;
  for (DWORD i = 0; i < count; ++i) {
    PortObject port;
    port.index = i;
    DWORD scsi = 0;
    std::string index = std::to_string(i);
    if (reg::QueryString(key, "Uid" + index, &port.uid) != ERROR_SUCCESS ||
        reg::QueryDword(key, "ScsiPortNumber" + index, &scsi) != ERROR_SUCCESS ||
        port.uid.empty() || port.uid.size() >= rdp::kUidSize || scsi >= rdp::kMaxScsiPorts) {
      continue;
    }
    port.scsi_port = scsi;
    ports->push_back(std::move(port));
  }
  return ERROR_SUCCESS;
}

DWORD MaxDevicesControlled() {
  reg::RegKey key;
  DWORD limit = 0;
  if (reg::OpenKey(reg::RegKey::LocalMachine(), rdp::kParametersKey, &key) == ERROR_SUCCESS &&
      reg::QueryDword(key, rdp::kMaxDevicesValue, &limit) == ERROR_SUCCESS) {
    return limit;
  }
  return 0;
}

DWORD StorePortObject(const PortObject& port, unsigned new_count) {
  reg::Transaction transaction;
  if (transaction.status() != ERROR_SUCCESS) return transaction.status();
  reg::RegKey key;
  DWORD rc = reg::CreateKey(reg::RegKey::LocalMachine(), rdp::kParametersKey, &key);
  std::string index = std::to_string(port.index);
  if (rc == ERROR_SUCCESS) rc = reg::SetString(key, "Uid" + index, port.uid);
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, "ScsiPortNumber" + index, port.scsi_port);
  if (rc == ERROR_SUCCESS) rc = reg::SetDword(key, rdp::kNumberOfPortsValue, new_count);
  key.Close();
  if (rc != ERROR_SUCCESS) return rc;
  return transaction.Commit();
}

DWORD NextFreeScsiPort(const std::vector<PortObject>& ports, unsigned* number) {
  reg::RegKey map;
  DWORD rc = reg::OpenKey(reg::RegKey::LocalMachine(), "HARDWARE\\DEVICEMAP\\Scsi", &map);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  for (unsigned n = platform::FirstBoardAboveKernelHosts(); n < rdp::kMaxScsiPorts; ++n) {
    bool taken = false;
    for (const PortObject& port : ports) taken = taken || port.scsi_port == n;
    if (taken) continue;
    if (map.valid()) {
      reg::RegKey entry;
      DWORD open = reg::OpenKey(map, "Scsi Port " + std::to_string(n), &entry);
      if (open == ERROR_SUCCESS) continue;
      if (open != ERROR_FILE_NOT_FOUND) return open;
    }
    *number = n;
    return ERROR_SUCCESS;
  }
  return ERROR_NO_MORE_ITEMS;
}

}  // namespace tessera::vhbadrv

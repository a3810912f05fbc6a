// The exports of libpartcfg.so over the library's one process-wide
// state, and the library's attach and detach.
#include "config_api/partcfg.h"

#include <cstring>
#include <new>
#include <string_view>

#include "config_api/create_virtual_library.h"
#include "config_api/delete_virtual_library.h"
#include "config_api/device_queries.h"
#include "config_api/result_codes.h"
#include "config_api/setup.h"
#include "config_api/setup_context.h"
#include "config_api/uninstall.h"
#include "config_api/volume_tag_rule.h"
#include "config_store/trace_log.h"
#include "config_store/virtual_library_check.h"
#include "platform/win32_types.h"

namespace tessera::partcfg {
namespace {

// Built at the first call and shared by the exports. As a function-local static it is ready even
// when that call comes from a static constructor, as it does from entry_point below.
PartcfgState& ProcessState() {
  static PartcfgState state;
  return state;
}

// No exception may cross the library boundary; one that escapes an
// operation (memory exhausted) becomes its Win32 error.
template <typename Operation>
std::uint32_t Guarded(Operation operation) noexcept {
  // The handler for bad_alloc has to stand before the catch-all to keep its own code. Guarded is
  // noexcept, so an exception that got past both would end the process.
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

// Process attach and detach. The detach line is written while the trace
// writer still exists: the writer is made by the attach's first trace, so it
// is destroyed after this object.
struct LibraryEntryPoint {
  LibraryEntryPoint() {
    // Completes the state's construction before this object's own, so at unload the state is
    // destroyed after the detach line is written.
    ProcessState();
    TraceLog("*** Attach partcfg");
  }
  ~LibraryEntryPoint() { TraceLog("*** Detach partcfg"); }
};
// Nothing refers to this object by name; its construction at load and its destruction at unload do
// the work.
const LibraryEntryPoint entry_point;

}  // namespace
}  // namespace tessera::partcfg

using tessera::partcfg::Guarded;
using tessera::partcfg::ProcessState;

extern "C" {

uint32_t PARTCFGInitialize(void) {
  return Guarded([] { return tessera::partcfg::Initialize(ProcessState()); });
}

uint32_t PARTCFGClose(void) {
  return Guarded([] { return tessera::partcfg::Close(ProcessState()); });
}

uint32_t PARTCFGGetNoOfDevices(uint32_t* count) {
  return Guarded([count] { return tessera::partcfg::GetNoOfDevices(ProcessState(), count); });
}

uint32_t PARTCFGGetDeviceInfo(uint32_t device_number, PartcfgDeviceInfo* info) {
  return Guarded([device_number, info] {
    return tessera::partcfg::GetDeviceInfo(ProcessState(), device_number, info);
  });
}

uint32_t PARTCFGGetSlotCountAnswered(uint32_t device_number, uint32_t* answered) {
  return Guarded([device_number, answered] {
    return tessera::partcfg::GetSlotCountAnswered(ProcessState(), device_number, answered);
  });
}

uint32_t PARTCFGCreateVirtualLibrary(uint32_t device_number, PartcfgDeviceInfo* info) {
  return Guarded([device_number, info] {
    return tessera::partcfg::CreateVirtualLibrary(ProcessState(), device_number, info);
  });
}

uint32_t PARTCFGDeleteVirtualLibrary(uint32_t device_number) {
  return Guarded([device_number] {
    return tessera::partcfg::DeleteVirtualLibrary(ProcessState(), device_number);
  });
}

uint32_t PARTCFGInstallDriver(void) { return 0; }

// Uninstall is handed no state, so it runs the same with or without an open context.
uint32_t PARTCFGUninstall(void) {
  return Guarded([] { return tessera::partcfg::Uninstall(); });
}

uint32_t PARTCFGCheckForIncompleteConfiguration(void) {
  return Guarded([] { return tessera::partcfg::CheckForIncompleteConfiguration(ProcessState()); });
}

uint32_t PARTCFGGetUnservableVirtualLibrary(uint32_t index, char* text, uint32_t size) {
  return Guarded([index, text, size] {
    return tessera::CopyUnservableText(ProcessState().Context.Table, index, text, size);
  });
}

uint32_t PARTCFGGetLastGoodCopyResult(uint32_t* error) {
  // Needs no Guarded: the state was built at load, and what remains is a null test and the copy of
  // one number.
  if (error == nullptr) return tessera::partcfg::kResultNoRecord;
  *error = ProcessState().LastGoodCopyError;
  return 0;
}

uint32_t PARTCFGSetVolumeTagRule(uint32_t device_number, const PartcfgVolumeTagRule* rule) {
  if (rule == nullptr) return tessera::partcfg::kResultNoRecord;
  // The search stops at the end of the field, so a text that fills its 72 bytes without a zero is
  // refused here, before the device number is looked at. The longest text that passes has 71
  // characters.
  const void* end = std::memchr(rule->Text, 0, sizeof rule->Text);
  if (end == nullptr) return tessera::ERROR_INVALID_PARAMETER;
  // The length leaves out the zero: "LB" has its zero at offset 2 and gives a view of 2
  // characters, and an empty field gives 0, which removes the rule. The view points into the
  // caller's record, which has to stay unchanged until the call returns.
  const std::string_view text(rule->Text, static_cast<const char*>(end) - rule->Text);
  return Guarded([device_number, text] {
    return tessera::partcfg::SetVolumeTagRule(ProcessState(), device_number, text);
  });
}

uint32_t PARTCFGGetVolumeTagRule(uint32_t device_number, PartcfgVolumeTagRule* rule) {
  if (rule == nullptr) return tessera::partcfg::kResultNoRecord;
  return Guarded([device_number, rule] {
    // The callee receives a plain pointer, so the size of the field has to go with it.
    return tessera::partcfg::GetVolumeTagRule(ProcessState(), device_number, rule->Text,
                                              sizeof rule->Text);
  });
}

}  // extern "C"

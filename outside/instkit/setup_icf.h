// CSetupIcf: the silent set-up configuration. Its default file name is what
// a silent installation reads when no other is named.
#pragma once

namespace tessera::instkit {

struct CSetupIcf {
  static constexpr char m_sDefaultFilename[] = "tessera-silent.ini";
};

}  // namespace tessera::instkit

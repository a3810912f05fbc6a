// CService: the host product's services, by kind (0 and 1, named by the
// settings), as the machine's service manager knows them.
#pragma once

#include <string_view>

namespace tessera::instkit {

class CService {
 public:
  explicit CService(int kind) : kind_(kind) {}
  int kind() const { return kind_; }
  // True when a service of that name is registered and running.
  bool IsStarted(std::string_view name) const;

 private:
  int kind_;
};

}  // namespace tessera::instkit

#include "mapi/mapi_transport.h"

namespace zel {

int LoadMapiLibrary(const std::string&) { return 0; }

unsigned SendViaMapi(int, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&) {
  return 0;
}

}  // namespace zel

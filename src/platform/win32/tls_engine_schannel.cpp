#include "platform/tls_connection.h"

namespace zel::platform {

std::unique_ptr<TlsEngine> MakeTlsEngine(const TlsPolicy&) { return nullptr; }

}  // namespace zel::platform

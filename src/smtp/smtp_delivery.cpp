#include "smtp/smtp_delivery.h"

namespace zel {

void DeliverJobViaSmtp(const std::string&, unsigned, CMailJob&) {}

}  // namespace zel

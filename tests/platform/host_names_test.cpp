// SPDX-License-Identifier: MIT
// Certificate names against host names: the table's verdicts, and on
// Linux the same verdicts from OpenSSL's own X509_check_host, whose rules
// the Windows engine must keep.
#include <gtest/gtest.h>

#include <string>

#include "platform/host_names.h"

#ifndef _WIN32
#include <openssl/x509v3.h>
#endif

namespace zel::platform {
namespace {

struct Case {
  std::string pattern;
  const char* host;
  bool matches;
};

const Case kCases[] = {
    {"mail.example.org", "mail.example.org", true},
    {"MAIL.Example.ORG", "mail.example.org", true},
    {"mail.example.org", "mail.example.org.evil", false},
    {"mail.example.org", "example.org", false},
    {"*.example.org", "mail.example.org", true},
    {"*.example.org", "MAIL.EXAMPLE.ORG", true},
    {"*.example.org", "a.mail.example.org", false},  // one label only
    {"*.example.org", "example.org", false},
    {"*.example.org", "xn--bcher-kva.example.org", true},
    {"*.org", "example.org", false},  // a wildcard needs two labels after it
    {"*.org", "*.org", true},         // then it is plain text
    {"f*.example.org", "foo.example.org", false},  // no partial wildcards
    {"*o.example.org", "foo.example.org", false},
    {"mail.*.org", "mail.example.org", false},
    {"*.*.example.org", "a.b.example.org", false},
    {"*.exa_mple.org", "a.exa_mple.org", false},
    {"*.-example.org", "a.-example.org", false},
    {"*.example..org", "a.example..org", false},
    {std::string("mail.example.org\0.evil.org", 26), "mail.example.org", false},
    {"", "", false},
    {"localhost", "localhost", true},
    {"127.0.0.1", "127.0.0.1", true},  // as text; addresses are judged apart
};

TEST(HostNames, MatchAsOpenSslDoes) {
  for (const Case& c : kCases) {
    const std::string what = "\"" + c.pattern + "\" for \"" + c.host + "\"";
    EXPECT_EQ(HostNameMatches(c.pattern, c.host), c.matches) << what;
#ifndef _WIN32
    // OpenSSL's own verdict on a certificate whose only name is the pattern.
    X509* certificate = X509_new();
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, c.pattern.data(), static_cast<int>(c.pattern.size()));
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
    X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    const int openssl = X509_check_host(certificate, c.host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
    EXPECT_EQ(openssl == 1, c.matches) << what << " (OpenSSL)";
    GENERAL_NAMES_free(names);
    X509_free(certificate);
#endif
  }
}

}  // namespace
}  // namespace zel::platform

// Configuration documents for the tests of the configuration readers and
// of `krelsub config`: the root, the Subscriptions element and its
// settings, with or without a document type declaration.
#pragma once

#include <string>

namespace krel::test {

// A document whose Subscriptions element carries `enabled` (an attribute
// text such as Enabled="yes", or nothing) and holds `body`.
std::string Subs(const std::string& body, const std::string& enabled = "Enabled=\"yes\"");
// <name>text</name>
std::string El(const std::string& name, const std::string& text);
// As Subs, with a document type declaration whose internal subset is
// `subset`.
std::string WithDtd(const std::string& subset, const std::string& body,
                    const std::string& enabled = "Enabled=\"yes\"");

}  // namespace krel::test

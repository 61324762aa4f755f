/*
 * Builds XML documents by plain concatenation: nothing is escaped or checked, so a body can hold
 * nested El results as well as deliberately malformed markup.
 */
#include "support/config_documents.h"

namespace krel::test {

std::string Subs(const std::string& body, const std::string& enabled) {
  return "<?xml version=\"1.0\"?>\n<MORVAL><Subscriptions " + enabled + ">" + body +
         "</Subscriptions></MORVAL>\n";
}

std::string El(const std::string& name, const std::string& text) {
  return "<" + name + ">" + text + "</" + name + ">";
}

// The declaration names MORVAL because a document type has to match the root element.
std::string WithDtd(const std::string& subset, const std::string& body,
                    const std::string& enabled) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE MORVAL [" + subset + "]>\n<MORVAL><Subscriptions " +
         enabled + ">" + body + "</Subscriptions></MORVAL>\n";
}

}  // namespace krel::test

// The configuration reader's XML document on libxml2.
//
// Safety rests on the parse options and on what is left out: without
// XML_PARSE_NOENT the parser substitutes no entity, and without
// XML_PARSE_DTDLOAD, XML_PARSE_DTDVALID and XML_PARSE_DTDATTR it loads no
// external subset, no external entity and adds no attribute a DTD
// defaults; XML_PARSE_NONET refuses the network should anything still ask
// for it. The document itself comes from memory, so the parser never opens
// a file, follows a URL or decompresses anything. Each parse has its own
// context with its own error handler: nothing process-wide is changed.
//
// The options alone are not enough: a new context takes its option bits
// from the parser's process-wide defaults (a program may have switched on
// validation or entity substitution for its own use), and the options of a
// parse are added to those bits, not put in their place; with the
// validation bit left over, a reference to an external entity loads the
// entity's file. So the context's bits are cleared before the parse.
#include "platform/xml_document.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <mutex>

#include "platform/whole_file.h"

namespace krel::platform {
namespace {

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// libxml2 2.12 made the error a pointer to const.
#if LIBXML_VERSION >= 21200
using ErrorPointer = const xmlError*;
#else
using ErrorPointer = xmlErrorPtr;
#endif

// What a parse's or a query's handlers saw.
struct Observed {
  bool declared_type = false;
  // Some of the parser's failed allocations are reported only as an error
  // and the parse or query goes on, making a tree or node set that lacks
  // parts: a result seen with this set is not the document's.
  bool no_memory = false;
};

void Note(Observed* observed, ErrorPointer error) {
  if (observed != nullptr && error != nullptr && error->code == XML_ERR_NO_MEMORY) {
    observed->no_memory = true;
  }
}

// A parse's or a query's errors and warnings go nowhere else: not to
// standard error, and not to a handler the program set for its own use of
// libxml2. A parse's handlers get its context, whose _private points to
// the parse's Observed.
void NoteParseError(void* user_data, ErrorPointer error) {
  Note(static_cast<Observed*>(static_cast<xmlParserCtxtPtr>(user_data)->_private), error);
}
void NoteQueryError(void* user_data, ErrorPointer error) {
  Note(static_cast<Observed*>(user_data), error);
}

// The document type hook of a parse under Dtd::kProhibit: the parse stops
// at the declaration, before its internal subset is read at all.
void RefuseDocumentType(void* user_data, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* context = static_cast<xmlParserCtxtPtr>(user_data);
  static_cast<Observed*>(context->_private)->declared_type = true;
  xmlStopParser(context);
}

// Whether the thread's last parser error, reset before each parse and
// query, is a failed allocation: the errors raised where the parser has no
// context in hand (building a node, say) reach no handler of ours.
bool LastErrorIsNoMemory() {
  const auto* last = xmlGetLastError();
  return last != nullptr && last->code == XML_ERR_NO_MEMORY;
}

// XML white space, the only white space the DOM trims.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of the text and CDATA nodes under `node`, through its elements.
// Entity references are passed over: their content is the entity's, not
// the document's. Recursion is bounded by the parser's depth limit (256).
void AppendText(const xmlNode* node, std::string* text) {
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (child->content != nullptr) text->append(reinterpret_cast<const char*>(child->content));
        break;
      case XML_ELEMENT_NODE:
        AppendText(child, text);
        break;
      default:
        break;
    }
  }
}

struct XPathContextFree {
  void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};

}  // namespace

struct XmlDocument::Parts {
  xmlParserCtxtPtr context = nullptr;
  xmlDocPtr document = nullptr;
  ~Parts() {
    if (document != nullptr) xmlFreeDoc(document);
    if (context != nullptr) xmlFreeParserCtxt(context);
  }
};

std::unique_ptr<XmlDocument> XmlDocument::Create() {
  // Concurrent first calls of xmlInitParser are not safe on older libxml2.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  auto parts = std::make_unique<Parts>();
  parts->context = xmlNewParserCtxt();
  if (parts->context == nullptr) return nullptr;
  // The context's SAX handler is its own copy: changing it touches no other
  // parse.
  parts->context->sax->serror = NoteParseError;
  return std::unique_ptr<XmlDocument>(new XmlDocument(std::move(parts)));
}

XmlDocument::XmlDocument(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
XmlDocument::~XmlDocument() = default;

XmlDocument::Parsed XmlDocument::Load(const char* path, Dtd dtd) {
  std::string bytes;
  if (ReadWholeFile(path, kMaxFileBytes, &bytes) != 0) return Parsed::kRefused;
  return Parse(bytes, dtd);
}

XmlDocument::Parsed XmlDocument::Parse(std::string_view bytes, Dtd dtd) {
  // The limit also keeps the length within the parser's int.
  if (parts_->document != nullptr || bytes.size() > kMaxFileBytes) return Parsed::kRefused;
  xmlParserCtxtPtr context = parts_->context;
  Observed observed;
  context->_private = &observed;
  if (dtd == Dtd::kProhibit) context->sax->internalSubset = RefuseDocumentType;
  // Only kParseOptions, none of the process-wide defaults.
  context->options = 0;
  xmlResetLastError();
  // No base URL: nothing in the document is resolved against the file's
  // place.
  xmlDocPtr document = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()),
                                         nullptr, nullptr, kParseOptions);
  context->_private = nullptr;
  // A parse that ran out of memory may have stopped early and still look
  // well-formed, or have failed for it; either way the file is not at
  // fault.
  const bool no_memory =
      observed.no_memory || context->errNo == XML_ERR_NO_MEMORY || LastErrorIsNoMemory();
  // A namespace error leaves the document well-formed XML to libxml2, but
  // a namespace-aware DOM refuses it (an undeclared prefix, say). A NUL
  // byte after the root element ends libxml2's input without an error, so
  // whatever followed it would be dropped unseen: the parse must have
  // consumed every byte (counted in the input's own encoding).
  if (no_memory || document == nullptr || observed.declared_type || !context->wellFormed ||
      !context->nsWellFormed || xmlByteConsumed(context) != static_cast<long>(bytes.size())) {
    if (document != nullptr) xmlFreeDoc(document);
    return no_memory ? Parsed::kNoMemory : Parsed::kRefused;
  }
  parts_->document = document;
  return Parsed::kParsed;
}

XmlDocument::Select XmlDocument::SelectSingleNodeText(const char* xpath, std::string* text) const {
  if (parts_->document == nullptr) return Select::kFailed;
  xmlResetLastError();
  std::unique_ptr<xmlXPathContext, XPathContextFree> query(xmlXPathNewContext(parts_->document));
  if (query == nullptr) return Select::kFailed;
  Observed observed;
  query->error = NoteQueryError;
  query->userData = &observed;
  // In parentheses the expression selects the same nodes, but libxml2
  // evaluates a bare location path by a streaming shortcut that, when one
  // of its allocations fails, gives an empty node set and reports nothing:
  // a setting the file holds would read as missing.
  const std::string whole_expression = std::string("(") + xpath + ")";
  std::unique_ptr<xmlXPathObject, XPathObjectFree> found(
      xmlXPathEval(reinterpret_cast<const xmlChar*>(whole_expression.c_str()), query.get()));
  if (found == nullptr || found->type != XPATH_NODESET || observed.no_memory ||
      query->lastError.code == XML_ERR_NO_MEMORY || LastErrorIsNoMemory()) {
    return Select::kFailed;
  }
  const xmlNodeSet* nodes = found->nodesetval;
  if (nodes == nullptr || nodes->nodeNr == 0) return Select::kNoNode;
  // A location path's node set is in document order: the first is the
  // single node the DOM's selection gives.
  const xmlNode* node = nodes->nodeTab != nullptr ? nodes->nodeTab[0] : nullptr;
  if (node == nullptr) return Select::kFailed;
  std::string whole;
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    if (node->content != nullptr) whole = reinterpret_cast<const char*>(node->content);
  } else {
    AppendText(node, &whole);
  }
  size_t begin = 0;
  size_t end = whole.size();
  while (begin < end && IsXmlSpace(whole[begin])) ++begin;
  while (end > begin && IsXmlSpace(whole[end - 1])) --end;
  text->assign(whole, begin, end - begin);
  return Select::kFound;
}

}  // namespace krel::platform

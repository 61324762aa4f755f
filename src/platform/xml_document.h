// The XML document with XPath that the configuration reader works through:
// the stand-in for the MSXML 6.0 DOM, on libxml2.
//
// Contract: a document is parsed from bytes in memory, or from a file read
// whole first (see whole_file.h), and never reaches outside them: no
// network, no external DTD, no external entity, no XInclude. Entities are
// never expanded into the tree: a reference to a declared entity stays a
// reference node whose content counts for nothing, so neither a file's
// secret nor a billion laughs can reach a node's text. The five predefined
// entities and character references are ordinary text. A node's text is what
// the DOM's text property gives: the text and CDATA of the node and the
// elements below it, in document order, trimmed of XML white space at both
// ends. Texts are UTF-8, whatever encoding the document was written in.
//
// Each document is used by one thread; documents of different threads are
// independent. Nothing here touches the parser's process-wide settings, so
// a program that uses libxml2 itself is not disturbed; only the calling
// thread's last-error record of the parser is reset and read, to see
// allocation failures the parser reports nowhere else.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace krel::platform {

class XmlDocument {
 public:
  // Whether a document with a document type declaration may load.
  enum class Dtd { kProhibit, kAllow };
  enum class Select { kFound, kNoNode, kFailed };

  // A document with nothing loaded, or nullptr when the parser cannot be
  // set up (no memory).
  static std::unique_ptr<XmlDocument> Create();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  enum class Parsed { kParsed, kRefused, kNoMemory };

  // Parses the file at `path`. kRefused when it cannot be read or Parse
  // refuses its bytes. REQUIRES: Load or Parse called once only.
  Parsed Load(const char* path, Dtd dtd);
  // Parses a document held in memory, the file's bytes as they are stored.
  // kRefused when it is larger than kMaxFileBytes, is not a well-formed,
  // namespace-correct document, or declares a document type under
  // Dtd::kProhibit; kNoMemory when the parser ran out of memory, whatever
  // it made of the document by then. REQUIRES: Load or Parse called once
  // only.
  Parsed Parse(std::string_view bytes, Dtd dtd);

  // The text of the first node, in document order, that the XPath 1.0
  // expression selects: kFound with *text set, kNoNode when it selects
  // nothing, kFailed when it cannot be evaluated or nothing is loaded. The
  // parser reports some failures of allocation only as the thread's last
  // error, with a node set that may lack nodes: any such failure during the
  // query is kFailed, never kNoNode. May throw std::bad_alloc while copying the text.
  Select SelectSingleNodeText(const char* xpath, std::string* text) const;

  // A configuration file is a few kilobytes; anything this large is not
  // one, and is not parsed at all.
  static constexpr size_t kMaxFileBytes = 16u << 20;

 private:
  struct Parts;
  explicit XmlDocument(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace krel::platform

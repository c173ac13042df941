// KIVCommandDOMAdapter: parses one XML text from memory with Xerces-C's DOM
// parser and gives its document element.
//
// Each adapter initialises Xerces-C when it parses and terminates it when
// it is destroyed (Xerces-C counts these, so the console's own start-up
// initialisation stays in force). The adapter owns the parser, the input and
// the root node; the DOM lives as long as the adapter. External DTDs and
// external entities are not loaded, so a parameter file can make the
// console neither read other files nor reach the network, and a document
// that declares an entity at all is refused: nested entities can grow a
// file of a few hundred bytes into gigabytes when expanded. So is one that
// nests elements more than kMaxElementDepth levels deep, as soon as the
// parse gets there (a deep DOM costs far more memory than its text). Used
// on one thread.
#pragma once

#include <memory>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

#include "kivcmddomnode.h"
#include "obsoletestring.h"

class KIVCommandDOMAdapter {
 public:
  KIVCommandDOMAdapter() = default;
  ~KIVCommandDOMAdapter();
  KIVCommandDOMAdapter(const KIVCommandDOMAdapter&) = delete;
  KIVCommandDOMAdapter& operator=(const KIVCommandDOMAdapter&) = delete;

  static constexpr int kMaxElementDepth = 64;

  // Parses `text` once: true when it is a well-formed document with a
  // document element, no entity declaration and no deeper nesting than
  // kMaxElementDepth (and at once on a later call after success).
  bool beginParsing(const ObsoleteString& text);
  // Why the last parse refused a well-formed start (an entity declaration,
  // too deep a nesting), ready to follow the text's name in a message;
  // empty when it did not.
  const ObsoleteString& refusal() const { return refusal_; }
  // The document element; empty before a successful parse.
  const KIVCommandDOMNode& getRootNode() const { return *rootNode_; }

  static void initializeXerces();

 private:
  static bool xercesInitilized_;

  ObsoleteString text_;  // the bytes the input source reads
  std::unique_ptr<xercesc::MemBufInputSource> inputSource_;
  std::unique_ptr<xercesc::XercesDOMParser> parser_;
  std::unique_ptr<KIVCommandDOMNode> rootNode_ = std::make_unique<KIVCommandDOMNode>();
  bool parsed_ = false;
  ObsoleteString refusal_;
};

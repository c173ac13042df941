#include "kivcmddomadapter.h"

#include <string>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

bool KIVCommandDOMAdapter::xercesInitilized_ = false;

namespace {

constexpr char kSystemId[] = "memory based xml parsing buffer";

// Raised out of the parse with the reason it was refused.
struct ParseRefused {
  const char* reason;
};

constexpr char kEntityRefusal[] =
    "declares an entity (<!ENTITY ...>); XML parameter files may not declare entities";

// The DOM parser, refusing every entity declaration (general or parameter,
// internal or external) as soon as the document type declaration makes it,
// before anything can be expanded, and an element more than
// kMaxElementDepth levels deep as soon as it starts.
class BoundedDOMParser : public xercesc::XercesDOMParser {
 public:
  using xercesc::XercesDOMParser::XercesDOMParser;

  void entityDecl(const xercesc::DTDEntityDecl&, const bool, const bool) override {
    throw ParseRefused{kEntityRefusal};
  }

  void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                    const XMLCh* const elemPrefix,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                    const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
    if (depth_ >= KIVCommandDOMAdapter::kMaxElementDepth) throw ParseRefused{depthRefusal()};
    if (!isEmpty) ++depth_;  // an empty element has no end event
    xercesc::XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount,
                                           isEmpty, isRoot);
  }

  void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                  const bool isRoot, const XMLCh* const elemPrefix) override {
    --depth_;
    xercesc::XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
  }

 private:
  static const char* depthRefusal() {
    static const std::string text = "nests elements more than " +
                                    std::to_string(KIVCommandDOMAdapter::kMaxElementDepth) +
                                    " levels deep, the most an XML parameter file may";
    return text.c_str();
  }

  int depth_ = 0;
};

}  // namespace

void KIVCommandDOMAdapter::initializeXerces() {
  if (xercesInitilized_) return;
  xercesc::XMLPlatformUtils::Initialize();
  xercesInitilized_ = true;
}

KIVCommandDOMAdapter::~KIVCommandDOMAdapter() {
  rootNode_.reset();
  parser_.reset();  // frees the document
  inputSource_.reset();
  if (xercesInitilized_) {
    xercesc::XMLPlatformUtils::Terminate();
    xercesInitilized_ = false;
  }
}

bool KIVCommandDOMAdapter::beginParsing(const ObsoleteString& text) {
  if (parsed_) return true;
  refusal_.clear();
  try {
    initializeXerces();
    parser_ = std::make_unique<BoundedDOMParser>(
        nullptr, xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    parser_->setLoadExternalDTD(false);
    parser_->setDisableDefaultEntityResolution(true);
    text_ = text;
    inputSource_ = std::make_unique<xercesc::MemBufInputSource>(
        reinterpret_cast<const XMLByte*>(text_.data()), static_cast<uint32_t>(text_.size()),
        kSystemId, false);
    parser_->parse(*inputSource_);
    xercesc::DOMDocument* document = parser_->getDocument();
    if (parser_->getErrorCount() != 0 || document == nullptr ||
        document->getDocumentElement() == nullptr) {
      return false;
    }
    rootNode_ = std::make_unique<KIVCommandDOMNode>(document->getDocumentElement());
    parsed_ = true;
    return true;
  } catch (const ParseRefused& refused) {
    refusal_ = refused.reason;
    return false;
  } catch (...) {
    return false;
  }
}

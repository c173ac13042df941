#include "kivcmddomadapter.h"

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

bool KIVCommandDOMAdapter::xercesInitilized_ = false;

namespace {

constexpr char kSystemId[] = "memory based xml parsing buffer";

// Raised out of the parse at the first entity declaration.
struct EntityDeclarationRefused {};

// The DOM parser, refusing every entity declaration (general or parameter,
// internal or external) as soon as the document type declaration makes it,
// before anything can be expanded.
class EntityRefusingDOMParser : public xercesc::XercesDOMParser {
 public:
  using xercesc::XercesDOMParser::XercesDOMParser;

  void entityDecl(const xercesc::DTDEntityDecl&, const bool, const bool) override {
    throw EntityDeclarationRefused();
  }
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
  refusedEntityDeclaration_ = false;
  try {
    initializeXerces();
    parser_ = std::make_unique<EntityRefusingDOMParser>(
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
  } catch (const EntityDeclarationRefused&) {
    refusedEntityDeclaration_ = true;
    return false;
  } catch (...) {
    return false;
  }
}

// Small DOM conveniences shared by the hosted calendar's reader and writers.
#pragma once

#include "KelvoDom.h"
#include "XmlHelpers.h"
#include "msxml.h"

#include <string>
#include <vector>

namespace calendar_tidelink_addin {
namespace kelvoxml {

// A BSTR for the length of one call.
class Bstr {
 public:
  explicit Bstr(const std::u16string& text) : b_(SysAllocStringLen(text.data(), UINT(text.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

inline std::u16string TakeBstr(BSTR b) {
  std::u16string text = b ? std::u16string(b, SysStringLen(b)) : std::u16string();
  SysFreeString(b);
  return text;
}

// The namespace of a qualified name as the service writes it.
const std::u16string& NamespaceOf(const std::u16string& qualifiedName);

HRESULT Select(IXMLDOMNode* node, const std::u16string& xpath, ComRef<IXMLDOMNode>& found);
HRESULT SelectAll(IXMLDOMNode* node, const std::u16string& xpath, std::vector<ComRef<IXMLDOMNode>>& nodes);
// The text of the node and all below it.
HRESULT NodeText(IXMLDOMNode* node, std::u16string& text);
HRESULT SetText(IXMLDOMNode* node, const std::u16string& text);
HRESULT Remove(IXMLDOMNode* node);
// Find-or-create of a child element by qualified name.
HRESULT Child(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name, ComRef<IXMLDOMNode>& node,
              bool create);
HRESULT Append(IXMLDOMDocument* document, IXMLDOMNode* parent, const std::u16string& name, ComRef<IXMLDOMNode>& node);
// A new document holding the text; S_FALSE when the text is not well-formed.
HRESULT ParseDocument(const std::u16string& text, ComRef<IXMLDOMDocument>& document);

}  // namespace kelvoxml
}  // namespace calendar_tidelink_addin

namespace calendar_tidelink_addin {
namespace kelvoxml {
// A deep copy of node made by document (elements, attributes, text): the
// layer moves no node between documents.
HRESULT ImportNode(IXMLDOMDocument* document, IXMLDOMNode* node, ComRef<IXMLDOMNode>& copy);
}  // namespace kelvoxml
}  // namespace calendar_tidelink_addin

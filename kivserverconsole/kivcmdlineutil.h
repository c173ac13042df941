// KIVCommandLineUtil: reading the published parameters and KIV directives
// of a job from an XML parameter file.
//
//   <anyRoot>
//     <PUBLISHED_PARAMETER name="--A">value</PUBLISHED_PARAMETER>
//     <KIV_DIRECTIVE name="-d" encoding="HEX">414243</KIV_DIRECTIVE>
//   </anyRoot>
//
// Element names ignore case; only children of the root count. Leading "-"
// of a name are dropped. A value is the element's first child when that is
// text: blanks are trimmed at both ends, then line ends; encoding="HEX"
// decodes hexadecimal digits.
#pragma once

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

class KIVCommandLineUtil {
 public:
  // Appends name, value, ... to the two lists and returns true; false when
  // the text is not a well-formed document with a root element, when it
  // declares an entity (<!ENTITY ...>) or nests elements too deeply, which
  // parameter files may not, or when a value marked encoding="HEX" is not
  // hexadecimal. For the last three, `refusal` (when given) receives why,
  // ready to follow the file's name in a message; it is left empty
  // otherwise.
  static bool parseXMLParameter(const ObsoleteString& text,
                                KIVTValOrderedVector<ObsoleteString>& publishedParams,
                                KIVTValOrderedVector<ObsoleteString>& kivDirectives,
                                ObsoleteString* refusal = nullptr);
};

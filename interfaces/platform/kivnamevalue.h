// The name/value shapes that pass between the console and the REST helper:
// a list of (name, value) pairs in a given order, and a result map ordered
// by name.
#pragma once

#include <map>
#include <utility>

#include "kivtvalorderedvector.h"
#include "obsoletestring.h"

using KIVNameValuePair = std::pair<ObsoleteString, ObsoleteString>;
using KIVNameValueList = KIVTValOrderedVector<KIVNameValuePair>;
using KIVResultMap = std::map<ObsoleteString, ObsoleteString>;

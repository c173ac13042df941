// KIVTValOrderedVector<T>: an ordered list of values.
//
// The platform's list type had the operations of the standard vector, so
// std::vector stands in directly. A console command line is a
// KIVTValOrderedVector<ObsoleteString> whose token 0 is the command name.
#pragma once

#include <vector>

template <typename T>
using KIVTValOrderedVector = std::vector<T>;

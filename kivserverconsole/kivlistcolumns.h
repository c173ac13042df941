// Column titles of the listing commands' tables.
#pragma once

#include "obsoletestring.h"

inline const ObsoleteString kServerConsoleField_Repository = "REPOSITORY";
inline const ObsoleteString kServerConsoleField_Description = "DESCRIPTION";
inline const ObsoleteString kServerConsoleField_Service = "SERVICE";
inline const ObsoleteString kServerConsoleField_DisplayName = "DISPLAY NAME";
inline const ObsoleteString kServerConsoleField_UrlPattern = "URL PATTERN";
inline const ObsoleteString kServerConsoleField_Workspace = "WORKSPACE";
inline const ObsoleteString kServerConsoleField_Title = "TITLE";

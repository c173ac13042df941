#include "kivremovecustomformatcommand.h"

bool KIVRemoveCustomFormatCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "REMOVE_CUSTOM_FORMAT", &KIVRemoveCustomFormatCommand::constructCmd);

const ObsoleteString KIVRemoveCustomFormatCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tREMOVE_CUSTOM_FORMAT repositoryName customFormatName [options]\n"
    "\n"
    "Remove the custom format from the specified repository folder.";

KIVServerConsoleCommand* KIVRemoveCustomFormatCommand::constructCmd() {
  return new KIVRemoveCustomFormatCommand();
}

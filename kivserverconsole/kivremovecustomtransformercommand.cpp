#include "kivremovecustomtransformercommand.h"

bool KIVRemoveCustomTransformerCommand::isRegisteredCmd_ = KIVServerConsoleCommand::registerCommand(
    "REMOVE_CUSTOM_TRANSFORMER", &KIVRemoveCustomTransformerCommand::constructCmd);

const ObsoleteString KIVRemoveCustomTransformerCommand::documentation_ =
    "\n"
    "\n"
    "Usage:\n"
    "\tREMOVE_CUSTOM_TRANSFORMER repositoryName transformerName [options]\n"
    "\n"
    "Remove the specified custom transformer from the specified repository folder.";

KIVServerConsoleCommand* KIVRemoveCustomTransformerCommand::constructCmd() {
  return new KIVRemoveCustomTransformerCommand();
}

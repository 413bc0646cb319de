// The commands of compress::Module.
#include "compress/module.h"

#include "commands/list_filters.h"
#include "commands/trust_filter_project.h"

namespace qor::compress {

void Module::register_commands(module::CommandTable& table) const {
  namespace trust = commands::trust_filter_project;
  table.add_plain("list_filters", {}, commands::list_filters::handle);
  // Trusting and untrusting share TrustParams and the "project_root" key, but each has its own
  // reader and handler, so the two entries must not be crossed: the types would still match.
  table.add<trust::TrustParams>("trust_filter_project", {.path_keys = {"project_root"}}, trust::read_trust_params,
                                trust::handle_trust);
  table.add<trust::TrustParams>("untrust_filter_project", {.path_keys = {"project_root"}}, trust::read_untrust_params,
                                trust::handle_untrust);
}

}  // namespace qor::compress

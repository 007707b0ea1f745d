// tovri_batch: binarizes whole collections with the stages of tovri_thres,
// scores the results against ground truth and searches for good parameters.
#include "batch.h"
#include "decoder_process.h"
#include "interrupts.h"
#include "machine.h"
#include "inputs.h"
#include "messages.h"
#include "options.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (const int status = serve_as_decoder_if_asked(argc, argv); status >= 0) return status;
  fit_allocator_to_address_limit();
  // Past a file-size limit a write then fails with EFBIG, which fails its page
  // or report, instead of the signal killing the run.
  std::signal(SIGXFSZ, SIG_IGN);
  set_program_name("tovri_batch");
  install_message_handlers(uncaptured_messages::line_on_stderr);
  batch_options options;
  const std::string problem = parse_options(argc, argv, options);
  if (options.help || options.version) {
    std::fputs((options.help ? batch_help() : batch_version()).c_str(), stdout);
    return exit_success;
  }
  if (!problem.empty()) {
    report_error(problem + " (--help explains the options)");
    return exit_usage;
  }
  // Listing writes nothing: a stop signal may end it as it ends any program.
  if (options.list_inputs) return list_inputs(options);
  // Whether the decoders have their filter, learnt before any page: without
  // it a warning (and each log record) says so, or --require-sandbox refuses.
  require_decoder_sandbox(options.require_sandbox);
  if (const std::string missing = decoder_sandbox_missing();
      !missing.empty() && options.require_sandbox) {
    report_error("the decoders cannot install their system-call filter (" + missing +
                 "); --require-sandbox refuses to decode without it");
    return exit_usage;
  }
  // On the first stop signal a batch run finishes its pages in flight, and the
  // search and the fit give up theirs; each then writes what it has.
  install_interrupt_handlers(on_interrupt::finish_first);
  if (options.fit_auto) return run_fit_auto(options);
  return options.tune ? run_tune(options) : run_batch(options);
}

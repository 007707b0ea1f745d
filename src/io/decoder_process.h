// Decoding in a process of its own. The decoders read files from archives the
// tools did not make, and a crafted file can corrupt a decoder's memory; so
// every page is decoded in a child process, with limits of its own, which
// hands the pixels back through shared memory. A child that crashes, runs out
// of its limits or hangs costs that page, never the run.
#pragma once

#include "load.h"

#include <string>

// load_page, run in this thread's decoder process (started on first use and
// again after one dies). Beyond load_page's problems, a decoder that dies by a
// signal, exceeds its limits or does not finish within `timeout_seconds` (0:
// a default that grows with the file's size; time spent waiting in `admit`
// not counted) gives load_problem::decoder_failed with the reason, naming the
// format ("the TARGA decoder crashed (SIGSEGV)"). `admit` is asked here, in
// this process, for the page's need (unset: fits_alone), by its header and
// again by the decoded page when that needs more, before its pixels cross
// over; its refusal is load_problem::too_large (never_fits beyond all the
// memory there is). With `to_grey`, the decoder
// converts a page of any kind to 8-bit grey (load_page's to_grey, on every
// core it may use), so only grey pixels cross over; `conversion` then says
// what it did.
loaded_page load_page_isolated(const char* path, int page, std::uint64_t extra_bytes_per_pixel,
                               double timeout_seconds = 0, const admit_hook& admit = {},
                               bool to_grey = false);

// Any bitmap FreeImage reads, as 8-bit grey by FreeImage's conversion (ground
// truth, a written result), decoded in this thread's decoder process: an
// image when the problem is none; unknown_format, unreadable (messages say
// why), unsupported (not a bitmap) or decoder_failed otherwise. `page` >= 0
// reads that page (0-based) of a multi-page TIFF.
loaded_page load_grey_isolated(const char* path, double timeout_seconds = 0, int page = -1);

// tiff_directories, run in this thread's decoder process; a decoder that
// fails gives 0 pages and its reason as the damage.
int tiff_directories_isolated(const char* path, std::string& damage, double timeout_seconds = 0);

// What a decoder process gives up before its first page: network sockets,
// files opened for writing or made, renamed or removed, and starting other
// programs (the kernel refuses them with EPERM). For this process, for good.
void give_up_what_decoding_does_not_need();

// When this process was started as a decoder child (by the functions above),
// serves its parent and returns the exit status; otherwise returns -1 at once.
// Each tool calls it first thing in main.
int serve_as_decoder_if_asked(int argc, char** argv);

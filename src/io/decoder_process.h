// Decoding in a process of its own. The decoders read files from archives the
// tools did not make, and a crafted file can corrupt a decoder's memory; so
// every page is decoded in a child process, with limits of its own, which
// hands the pixels back: copied out of its memory into this process's where
// this process may read it, else in a sealed memory file of its own (a
// System V segment where it can have none). A child that crashes, runs out
// of its limits or hangs costs that page, never the run. The child gets each
// file as an open, read-only descriptor and opens none itself.
#pragma once

#include "failure.h"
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
// what it did. `use` says whether the decoder reads the page's orientation
// tag, and turns the page upright by it (load_page's), before it crosses.
loaded_page load_page_isolated(const char* path, int page, std::uint64_t extra_bytes_per_pixel,
                               double timeout_seconds = 0, const admit_hook& admit = {},
                               bool to_grey = false,
                               orientation_use use = orientation_use::none);

// Any bitmap FreeImage reads, as 8-bit grey by FreeImage's conversion (ground
// truth, a written result), decoded in this thread's decoder process: an
// image when the problem is none; unknown_format, unreadable (messages say
// why), unsupported (not a bitmap) or decoder_failed otherwise. `page` >= 0
// reads that page (0-based) of a multi-page TIFF.
loaded_page load_grey_isolated(const char* path, double timeout_seconds = 0, int page = -1);

// tiff_directories, run in this thread's decoder process: the pages it
// counted, and its damage as a data failure; a decoder that fails gives 0
// pages and its reason, a resource failure when it failed for want of the
// machine's resources (as loaded_page::resource).
struct tiff_page_count {
  int count = 0;
  failure damage;
};
tiff_page_count tiff_directories_isolated(const char* path, double timeout_seconds = 0);

// What a decoder process gives up before its first page, for good: every
// capability, and every system call decoding does not need. It keeps reading
// the descriptors it was given, its own memory, threads and limits, sending
// on `socket`, and making the memory files it hands its pages over in (with
// `memory_files`; else System V shared memory of its own, where a hard
// file-size limit or the kernel leaves it no memory files, and no memory
// file then); anything else fails with EPERM, or
// ends the process when no decoder does it but one taken over would (tracing,
// other processes' memory, programs, processes, signals to others). Empty
// when all of it is in place, else why not ("seccomp_load: Operation not
// permitted"). A sanitized build's filter refuses less: its runtimes need it.
std::string give_up_what_decoding_does_not_need(int socket, bool memory_files = true);

// With `required`, a decoder without its filter decodes nothing: its pages
// fail as decoder_failed, and nothing is printed. Otherwise the first such
// decoder is told once on stderr, as a warning.
void require_decoder_sandbox(bool required);

// Why the decoders of this process run without their filter; empty while all
// have it. Asked before any page, it starts this thread's decoder to learn.
std::string decoder_sandbox_missing();

// When this process was started as a decoder child (by the functions above),
// serves its parent and returns the exit status; otherwise returns -1 at once.
// Each tool calls it first thing in main.
int serve_as_decoder_if_asked(int argc, char** argv);

// The archive operations the front end calls, one per command. Each prints
// its own diagnostics and returns a kolm_error_t.
#pragma once

#include "kolm/options.h"
#include "kolm/types.h"

kolm_error_t kolm_compress_files(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files,
                                 kolm_options_t* opts);
kolm_error_t kolm_compress_solid(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files,
                                 kolm_options_t* opts);
// dir may be null: files are then created relative to the current directory.
kolm_error_t kolm_extract_archive(const char* arc, const char* dir, kolm_options_t* opts);
kolm_error_t kolm_list_archive(const char* arc, kolm_options_t* opts);
kolm_error_t kolm_test_archive(const char* arc, kolm_options_t* opts);
kolm_error_t kolm_archive_info(const char* path);

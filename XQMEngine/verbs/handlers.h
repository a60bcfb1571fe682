// The handler of every verb of the catalogue (src/verbs.cpp), one source file
// each in this folder. A handler runs after the set-up its row asks for and
// returns the exit status; it prints exactly one result or error line (the
// name-resolution helper prints a bare address).
#pragma once

struct engine_run;

// Listings, without a container.
int verb_creation_options(engine_run &run);
int verb_devices(engine_run &run);

// Verbs on a local container file.
int verb_inspect(engine_run &run);
int verb_verify(engine_run &run);
int verb_verify_full(engine_run &run);
int verb_export(engine_run &run);
int verb_repair(engine_run &run);
int verb_rekey(engine_run &run);
int verb_convert(engine_run &run);
int verb_replace(engine_run &run);
int verb_prepare_network(engine_run &run);
int verb_recover_replacement(engine_run &run);

// Verbs that make a new container.
int verb_create(engine_run &run);
int verb_image(engine_run &run);

// Verbs on a container on an SMB share, and the name-resolution child.
int verb_verify_network(engine_run &run);
int verb_verify_network_full(engine_run &run);
int verb_recover_network(engine_run &run);
int verb_resolve_network_host(engine_run &run);

// The VeraCrypt import, its sandboxed worker and its output's guardian; they
// set themselves up.
int verb_import_veracrypt(engine_run &run);
int verb_veracrypt_import_worker(engine_run &run);
int verb_import_output_guardian(engine_run &run);

// One checking reader per desktop record kind, each the body of its own fuzz target (record_reader_main.cpp
// picks one by name at build time): it reads the bytes with the record's public reader and checks the round
// trip of what it gets, including the record's checked file writer and its value form where it has them.
//
// Threading: stateless; one thread at a time, as libFuzzer calls them.
#pragma once

#include <string_view>

namespace nuvel::fuzz::record_readers {

void stored_auth(std::string_view text);
void overlay_placement(std::string_view text);
void runtime_config_snapshot(std::string_view text);
void token_response(std::string_view text);
void user_response(std::string_view text);
void token_state_response(std::string_view text);
void email_verification(std::string_view text);
void launcher_settings(std::string_view text);
void turn_response(std::string_view text);
void history_cache(std::string_view text);
void first_week_state(std::string_view text);
void wish_state(std::string_view text);
void wish_spin_response(std::string_view text);
void shop_manifest(std::string_view text);
void purchase_response(std::string_view text);
void owned_items(std::string_view text);
void character_manifest(std::string_view text);
void character_names_payload(std::string_view text);
void character_directory(std::string_view text);
void app_release(std::string_view text);
void event_variant(std::string_view text);

}  // namespace nuvel::fuzz::record_readers

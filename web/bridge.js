// The page reaches the program only through global_api_object, which the shell defines before
// any script of the page runs: commands by name (answers as JSON or a plain error text) and events.
export const { invoke } = window.global_api_object.core;
export const { listen } = window.global_api_object.event;

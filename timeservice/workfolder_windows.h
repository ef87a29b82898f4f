// The rule the program's private folder is held to on Windows, apart from the
// handles it is read through, so that any access list can be put to it.
#pragma once

#include <windows.h>

// Whether the access list `dacl` lets someone other than `user`, SYSTEM and
// Administrators make or delete anything in the folder, write its attributes,
// delete it, or change its access list or owner (or holds the generic rights
// that map to those). No list at all (nullptr) lets everyone do everything.
// An entry passed on only (inherit-only) to CREATOR OWNER stands for whoever
// makes something inside, and is allowed. Denials only take away; an allowing
// entry of a kind not read here (callback, object), or a list that cannot be
// read, counts as letting others in.
bool AccessListLetsOthersWrite(PACL dacl, PSID user);

// The builder-made game of the rollback state tests and its fuzz target.
#pragma once

namespace rollback_test {

// Object 0 "mover" is managed (its clean-up and destroy events set the
// globals "cleaned" and "destroyed" to 1); object 1 "bystander" is not. The room
// holds mover 100001 at (10, 20) and bystander 100002; "Shape" is a
// constructor script; "start_sync" starts a one-player sync test.
inline const char* const kStateGame =
    "header\n rooms 0\nend\n"
    "code clean\n push.d 1\n conv.d.v\n pop.v.v global $cleaned$\n exit.i\nend\n"
    "code gone\n push.d 1\n conv.d.v\n pop.v.v global $destroyed$\n exit.i\nend\n"
    "code init\n push.d 0\n conv.d.v\n pop.v.v global $cleaned$\n push.d 0\n conv.d.v\n"
    " pop.v.v global $destroyed$\n exit.i\nend\n"
    "code Shape\n exit.i\nend\n"
    "code start_sync\n push.d 1\n conv.d.v\n call.i rollback_create_game 1\n popz.v\n exit.i\nend\n"
    "script init init\nglobal init\nscript Shape Shape constructor\nscript start_sync start_sync\n"
    "object mover\n managed 1\n event 12 0 clean\n event 1 0 gone\nend\n"
    "object bystander\nend\n"
    "room first\n instance 10 20 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    " instance 50 60 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";

} // namespace rollback_test

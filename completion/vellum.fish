# fish completion for vellum
#
# Installed as share/fish/vendor_completions.d/vellum.fish. tests/install
# checks the command and flag lists below against the built program.

set -l vellum_commands login init publish publish-gpg revoke refresh ls verify gpg sync watch version help

complete -c vellum -f
complete -c vellum -n "not __fish_seen_subcommand_from $vellum_commands" -a "$vellum_commands"
complete -c vellum -n "__fish_seen_subcommand_from help; and not __fish_seen_subcommand_from (string match -v help -- $vellum_commands)" -a "(string match -v help -- $vellum_commands)"

# The flags of each command: "name" for a boolean, "name=" for one that
# takes a value, "name=file" for one whose value is a file name.
function __vellum_flags
    switch $argv[1]
        case login
            echo server= verbose
        case init
            echo identity-key=file rotate-from=file verbose
        case publish
            echo attestation=file attestation-challenge=file expires= key-file=file label= verbose
        case publish-gpg
            echo expires= key-file=file label= verbose
        case revoke
            echo reason= verbose
        case refresh
            echo if-needed min-remaining= quiet verbose
        case ls
            echo json server= verbose
        case verify
            echo accept-new-identity json pinned=file server= verbose
        case gpg
            echo pinned=file server= verbose
        case sync
            echo dry-run pinned=file port= server= verbose
        case watch
            echo interval= json once quiet server= verbose
    end
end

for command in (string match -v help -- $vellum_commands)
    for flag in (string split ' ' -- (__vellum_flags $command))
        test -n "$flag"; or continue
        set -l name (string split -m1 = -- $flag)[1]
        if string match -q -- '*=file' $flag
            complete -c vellum -n "__fish_seen_subcommand_from $command" -l $name -r -F
        else if string match -q -- '*=' $flag
            complete -c vellum -n "__fish_seen_subcommand_from $command" -l $name -x
        else
            complete -c vellum -n "__fish_seen_subcommand_from $command" -l $name
        end
    end
end

# The first argument of publish is a .pub file.
complete -c vellum -n "__fish_seen_subcommand_from publish" -k -a "(__fish_complete_suffix .pub)"

# fish completion for kolm
set -l commands compress c extract x list l test t info i disk keygen bench b version help

complete -c kolm -f
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a compress -d 'Pack files into an archive'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a extract -d 'Restore the files of an archive'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a list -d 'Print the index of an archive'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a test -d 'Verify every file of an archive'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a info -d 'Print header and footer facts'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a disk -d 'Back up or restore a device or image'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a keygen -d 'Generate or export key files'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a bench -d 'Compare the compression levels'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a version -d 'Print the version'
complete -c kolm -n "not __fish_seen_subcommand_from $commands" -a help -d 'Print the help text'

set -l archive compress c extract x list l test t disk
complete -c kolm -n "__fish_seen_subcommand_from $archive info i" -F
complete -c kolm -n "__fish_seen_subcommand_from $archive keygen info i" -s q -l quiet -d 'Only errors and warnings'
complete -c kolm -n "__fish_seen_subcommand_from $archive keygen info i bench b" -s h -l help -d 'Usage of the command'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -s v -l verbose -d 'One line per file'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -s p -l password -d 'Password (visible to other users)'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -l password-prompt -d 'Read the password without echo'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -l pass-file -r -F -d 'Read the password from a file'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -l pass-fd -x -d 'Read the password from a descriptor'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -l pq -r -F -d 'Hybrid post-quantum key file'
complete -c kolm -n "__fish_seen_subcommand_from $archive" -l pq-only -r -F -d 'Full post-quantum key file'

set -l packing compress c disk
complete -c kolm -n "__fish_seen_subcommand_from $packing" -s l -l level -x -a '1 2 3 4 5 6 7 8 9' -d 'Compression level'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -s b -l block -x -d 'Block size in bytes'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -s s -l store -d 'Store without compression'
complete -c kolm -n "__fish_seen_subcommand_from compress c" -s f -l fast -d 'Fast KOLM-LZ codec'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -l lq -l lumarq -d 'Force the Lumarq codec'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -l lzhp -d 'Force the KOLM-LZHP codec'
complete -c kolm -n "__fish_seen_subcommand_from compress c" -s S -l solid -d 'One stream for all files'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -s D -l dedup -d 'Store repeated blocks once'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -s c -l comment -x -d 'Archive comment'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -l comment-file -r -F -d 'Comment from a file'
complete -c kolm -n "__fish_seen_subcommand_from $packing" -l kdf -x -a pbkdf2 -d 'Key derivation'
complete -c kolm -n "__fish_seen_subcommand_from compress c" -s y -l force -d 'Overwrite a non-.kolm output'
complete -c kolm -n "__fish_seen_subcommand_from compress c extract x disk" -s t -l threads -x -d 'Thread count'
complete -c kolm -n "__fish_seen_subcommand_from extract x" -s o -l output -r -a '(__fish_complete_directories)' -d 'Destination directory'
complete -c kolm -n "__fish_seen_subcommand_from extract x list l test t disk" -l allow-legacy-no-ait -d 'Accept an archive without its trailer'
complete -c kolm -n "__fish_seen_subcommand_from compress c" -l exclude -x -d 'Leave out matching paths'
complete -c kolm -n "__fish_seen_subcommand_from compress c" -l exclude-from -r -F -d 'Exclude the patterns in a file'
complete -c kolm -n "__fish_seen_subcommand_from extract x" -s O -l to-stdout -d 'Contents to standard output'
complete -c kolm -n "__fish_seen_subcommand_from list l" -s l -l long -d 'Long format'
complete -c kolm -n "__fish_seen_subcommand_from list l" -l json -d 'JSON array'
complete -c kolm -n "__fish_seen_subcommand_from disk" -a 'backup restore'
complete -c kolm -n "__fish_seen_subcommand_from keygen" -s o -l output -r -F -d 'Key file to create'
complete -c kolm -n "__fish_seen_subcommand_from keygen" -s k -l key -r -F -d 'Private key to export from'
complete -c kolm -n "__fish_seen_subcommand_from keygen" -l pub -d 'Export the public key'
complete -c kolm -n "__fish_seen_subcommand_from keygen" -l pq-only -d 'Full post-quantum key'
complete -c kolm -n "__fish_seen_subcommand_from bench b" -F

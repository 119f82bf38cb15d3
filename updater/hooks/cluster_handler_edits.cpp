// The branches that the cluster hooks add to the peer's message handler script (a shell case
// statement over the message type). Each is a GNU sed insert command: the address of an existing case
// label, "i", and the branch, in which every "\n" becomes a line break. The text holds no other
// backslash, since sed would take it as an escape.
#include "cluster_hooks_internal.h"

const char kHAUpdtPreMarker[] = "# updater pre-update branch: UPDT_PRE";
const char kHAPatchCheckMarker[] = "# updater pre-update branch: P_CHKREQ";

// Waits in the background until the update image is on this node and the node is in standby, then
// keeps removing the busy marker until the node is online again.
const char kHAUpdtPreEdit[] =
    "/\"STRUCT  \")/i "
    "\"UPDT_PRE\")\\n"
    "    # updater pre-update branch: UPDT_PRE\\n"
    "    zarnha_log \"[UPDT_PRE]\"\\n"
    "    (\\n"
    "        self=$($HA_PREFIX/sbin/zarnha --local-name)\\n"
    "        until { [ -f \"/user@example.com\" ] || [ -f \"/upd@te_passv.pat\" ]; } &&\\n"
    "              /bin/crm status | grep -w -- \"$self\" | grep -q standby; do\\n"
    "            sleep 1\\n"
    "        done\\n"
    "        count=0\\n"
    "        while :; do\\n"
    "            [ -e /tmp/ha/ha_remote_busy ] && rm -f /tmp/ha/ha_remote_busy\\n"
    "            count=$((count + 1))\\n"
    "            if [ \"$count\" -ge 10 ]; then\\n"
    "                /bin/crm status | grep -w -- \"$self\" | grep -q Online && break\\n"
    "                count=0\\n"
    "            fi\\n"
    "            sleep 1\\n"
    "        done\\n"
    "    ) >/dev/null 2>&1 &\\n"
    "    ;;";

// Checks a patch that the active node sent ("$1" is the message file) and answers with a P_CHKRES
// file: 0 allowed and checked, 1 upgrade not allowed, 2 not enough volume space, 3 check failed.
const char kHAPatchCheckEdit[] =
    "/\"P_CHKREQ\")/i "
    "\"P_CHKREQ\")\\n"
    "    # updater pre-update branch: P_CHKREQ\\n"
    "    (\\n"
    "        req_no=$(cut -c 9-16 \"$1\" | tr -d ' ')\\n"
    "        pat=$(cut -c 17-512 \"$1\")\\n"
    "        resp_file=/tmp/ha/.ha.patch.check.$$\\n"
    "        echo P_CHKRES > \"$resp_file\"\\n"
    "        echo \"$req_no\" >> \"$resp_file\"\\n"
    "        size=$(/bin/stat -c %s \"$pat\")\\n"
    "        if [ \"$(grep '^productversion=' /etc.defaults/VERSION | cut -d '\"' -f 2)\" = \"6.2.2\" ]; then\\n"
    "            echo \"$size\" > /tmp/server.pat.size\\n"
    "        else\\n"
    "            echo $((size / 2)) > /tmp/server.pat.size\\n"
    "        fi\\n"
    "        answer=$(/usr/zarn/bin/zarnwebapi --exec api=ZARN.Core.Upgrade method=status)\\n"
    "        allow=$(echo \"$answer\" | jq -r .data.allow_upgrade)\\n"
    "        rm -f /tmp/server.pat.size\\n"
    "        result=0\\n"
    "        if [ \"$allow\" != \"true\" ]; then\\n"
    "            zarnha_log \"$answer\"\\n"
    "            if echo \"$answer\" | grep -q \"no enough volume space\"; then\\n"
    "                zarnha_log \"$(df -h)\"\\n"
    "                result=2\\n"
    "            else\\n"
    "                result=1\\n"
    "            fi\\n"
    "        elif ! /usr/zarn/sbin/zarnupgrade --check-pat \"$pat\"; then\\n"
    "            result=3\\n"
    "        fi\\n"
    "        if [ \"$result\" -ne 0 ]; then\\n"
    "            zarnha_log \"check-pat failed\"\\n"
    "            zarnha_log \"$(df -h)\"\\n"
    "            rm -f \"$pat\"\\n"
    "        fi\\n"
    "        printf %s \"$result\" >> \"$resp_file\"\\n"
    "        crm_node --node=\"$REMOTE_HOST\" --mesg=\"-fIlE-:$resp_file\"\\n"
    "        rm -f \"$resp_file\" \"$1\"\\n"
    "    ) >/dev/null 2>&1 &\\n"
    "    ;;";

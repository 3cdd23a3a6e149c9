// The steps of a client or network change, in the order the operations of
// client_operations.cpp and network_operations.cpp take them, and what the
// next start (startup/loader.h, the load-and-commit) does with the state a
// crash leaves between two of them. A change has one step that decides it:
// the record (the client's or the network's folder with its file, written
// whole or not at all). Before it the change never happened; after it the
// change stands, and the start builds the host from the records whatever
// steps followed. A step that is not rebuilt from the records by every
// start must therefore come before the record when it undoes something
// (a revocation, a chain removal) and is mended by the start when it
// follows the record (an issue). The audit (integrity/) reports what a
// start could not mend. The kill-point tests (tests/http/kill_points_test.cpp)
// stop the panel with SIGKILL at each boundary marked [K].
//
// Client add
//   1. checks (nothing changed)
//   2. record: the client file, then the store                          [K]
//   3. WireGuard peer; mark rules; traffic-control classes
//   4. OpenVPN network: a certificate of that name left over (a delete
//      cut short before its revocation, or an older panel) is revoked;
//      the certificate is issued (gen-req, sign-req)                    [K]
//   5. OpenVPN client-config and password files; IKEv2 files reloaded;
//      traffic-logging address map
//   Half-done after 2: the start rebuilds the peers, chains, classes and
//   the OpenVPN and IKEv2 files of every client from the records, and
//   issues the certificate a client of an OpenVPN network lacks (a key
//   and request left without a certificate are made again). The audit
//   reports a client of an OpenVPN network without a certificate.
//
// Client delete
//   1. checks (nothing changed)
//   2. the certificate revoked, the revocation list published            [K]
//   3. record: the client folder removed                                 [K]
//   4. WireGuard peer; traffic-control classes; the store
//   5. OpenVPN client-config and password files; sessions ended; IKEv2
//      files reloaded; mark rules (the block chain the client leaves
//      empty goes with them); traffic-logging address map
//   Half-done after 2: the client stands with its certificate revoked; the
//   start issues it a new one (as after a cut add). Half-done after 3: the
//   start builds the host without the client. A valid client certificate
//   that no client owns (a delete by an older panel) is revoked by the
//   start and reported by the audit; a later add of the same name is never
//   handed it.
//
// Network add (WireGuard, OpenVPN or both)
//   1. checks (nothing changed)
//   2. record: the network file, then the store                         [K]
//   3. WireGuard link                                                    [K]
//   4. OpenVPN: scripts, server configuration, client files, the server
//      started, its device awaited                                       [K]
//   5. the four chains made and filled, policy and upstream routing; the
//      VPN-subnet set; the global filter; IKEv2 files; traffic-control
//      roots; the DNS access list
//   Half-done after 2: the start builds every part from the record.
//
// Network delete (no clients)
//   1. checks (nothing changed)
//   2. the four chains (and mark block chains) and their routing removed [K]
//   3. record: the network folder removed; the store                     [K]
//   4. OpenVPN server stopped and its root class; WireGuard link and its
//      root class; the OpenVPN server files; IKEv2 files; the VPN-subnet
//      set; the DNS access list; the global filter
//   Half-done after 2: the network stands; the start makes its chains and
//   routing again. Half-done after 3: the start stops every panel OpenVPN
//   server and removes every panel WireGuard link before it starts those
//   of the stored networks, and rebuilds the set, the access list and the
//   filter; it removes chains of the panel's naming that no network owns
//   (OrphanNetworkChains), which the audit reports as well, and, with the
//   OpenVPN service on, writes the server files anew. The audit reports
//   server files and mark block chains that no network or client needs,
//   and a fix removes them.
#pragma once

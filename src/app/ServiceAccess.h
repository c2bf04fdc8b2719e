#pragma once
// Where the services are and who this client is: fixed by the start-up
// sequence (FormCreate) and only read afterwards, by the window and its jobs.

#include <QString>

namespace syncora::app {

struct ServiceAccess {
  // Base address of the replication service (path "/v1/").
  QString UrlApiReplicador;
  // Base address of the backup upload (path "/sync/").
  QString UrlSyncBanco;
  // Host name of the cloud MySQL server, sent as "urlbanco".
  QString UrlBancoReplicador;
  // Base address of the update service (path "/v1/").
  QString UrlApiLiveUpdate;
  // The client's access token ("Setup.ini", [APIREPLICADOR] TOKEN); empty
  // when not configured.
  QString Token;
};

}  // namespace syncora::app

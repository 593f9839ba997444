// The server's codes in the user's terms.
import { RequestFailed } from "./api.js";

const MESSAGES = {
  101: "The request was not understood: give exactly one path",
  401: "The operation failed: the calculation could not start, its data is not available, or it could not be stopped",
  407: "You have no permission to list this share",
  418: "The file does not exist",
  599: "There is no such task: it was stopped or cleaned up",
  901: "The server does not offer this service",
  902: "The server does not offer this version of the service",
  903: "The server does not offer this method of the service",
  904: "The server refused the request",
  905: "The server met an internal error",
  906: "The server gave no answer to the request",
  907: "You are not signed in",
  908: "The server could not read the request",
  909: "The server refused a request that came from another site",
  1001: "Your user is unknown to the server",
  1002: "The server may not act as your user",
  1003: "The path is malformed: it must start with / and the name of a share, as in /home/file.txt",
  1004: "There is no such share",
  1005: "The path leads outside its share",
  1006: "The server's configuration of shares is missing or broken",
  1007: "Access denied",
  1008: "Not found: a folder on the way does not exist",
  1009: "A name in the path is too long",
  1010: "A file system error occurred",
  1011: "Too many symbolic links on the way (a loop)",
  1012: "This is not a folder",
};

// The one code an error item of a finished calculation carries: the file itself failed.
const ITEM_MESSAGES = {
  401: "could not be read: no permission, or not a regular file",
};

export function describeCode(code) {
  return Object.hasOwn(MESSAGES, code)
    ? `${MESSAGES[code]} (code ${code}).`
    : `The server answered with error code ${code}.`;
}

export function describeItemCode(code) {
  return Object.hasOwn(ITEM_MESSAGES, code) ? `${ITEM_MESSAGES[code]} (code ${code}).` : describeCode(code);
}

// An error item names the path the user chose, never the server's real path.
export function describeItem(chosenPath, code) {
  return `${chosenPath}: ${describeItemCode(code)}`;
}

export function describeFailure(error) {
  if (error instanceof RequestFailed) {
    return error.code === null ? error.message : describeCode(error.code);
  }
  return error.message;
}

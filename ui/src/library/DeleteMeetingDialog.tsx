import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { Button } from "../components/Button";
import { useLocale } from "../locale";

interface DeleteMeetingDialogProps {
  open: boolean;
  onConfirm: () => void;
  onClose: () => void;
  // Where focus goes back to once the dialog has closed.
  onCloseFocus: (event: Event) => void;
}

export function DeleteMeetingDialog({ open, onConfirm, onClose, onCloseFocus }: DeleteMeetingDialogProps) {
  const { t } = useLocale();
  return (
    <AlertDialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="delete-dialog-overlay" />
        <AlertDialog.Content className="delete-dialog-card" onCloseAutoFocus={onCloseFocus}>
          <AlertDialog.Title className="delete-dialog-title">{t("deleteTitle")}</AlertDialog.Title>
          <AlertDialog.Description className="delete-dialog-body">{t("deleteBody")}</AlertDialog.Description>
          <div className="delete-dialog-footer">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">{t("cancel")}</Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant="destructive" onClick={onConfirm}>
                {t("confirmDelete")}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

// Anchors the screens library; the QML pages themselves are resources of this target.
namespace VantorellScreens {
int resourcesAnchor = 0;
}

// Build-time tool: writes the program's icon, scaled to one size, as PNG for the icon theme.
#include <QImage>
#include <cstdlib>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_icon SOURCE SIZE DESTINATION.png\n");
    return 2;
  }
  const QImage source(QString::fromLocal8Bit(argv[1]));
  const int size = std::atoi(argv[2]);
  if (source.isNull() || size <= 0) return 1;
  // Whole-pixel steps keep the small picture's sharp edges.
  const QImage scaled = source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  return scaled.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
}
